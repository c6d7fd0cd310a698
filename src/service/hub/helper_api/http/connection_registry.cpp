/*
 * Counts and lists registered connections under one mutex. When a new registration finds the count
 * at capacity, it picks the waiting, not yet evicted entry with the earliest waiting timestamp and
 * asks it to close. An evicted entry leaves the count at once but stays in the list until it is
 * destroyed. confirm_eviction can count it back in if it has begun serving. Each Entry holds a
 * shared_ptr to its registry, so the registry outlives its entries.
 */
#include "service/hub/helper_api/http/connection_registry.hpp"

namespace varnu {

std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::add(Close close) {
  return std::make_shared<Entry>(shared_from_this(), std::move(close));
}

std::size_t ConnectionRegistry::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionRegistry::evict_longest_waiting_locked() {
  Entry* oldest = nullptr;
  // Steady-clock ticks: the smallest value is the longest wait, and the first eligible entry seeds
  // the choice through !oldest.
  Clock::rep oldest_since = 0;
  for (Entry* entry : entries_) {
    if (!entry->waiting_.load(std::memory_order_acquire) || entry->evicted_) continue;
    const Clock::rep since = entry->waiting_since_.load(std::memory_order_relaxed);
    if (!oldest || since < oldest_since) {
      oldest = entry;
      oldest_since = since;
    }
  }
  if (!oldest) return;  // every connection is busy: let the new one in above the bound
  oldest->evicted_ = true;
  // The count drops here, before the connection actually closes; the destructor then skips its own
  // decrement for this entry.
  --open_;
  // Runs with mutex_ held, which is not recursive, so close must not destroy an Entry or call
  // open_connections synchronously.
  oldest->close_(oldest->weak_from_this());
}

ConnectionRegistry::Entry::Entry(std::shared_ptr<ConnectionRegistry> registry, Close close)
    : registry_(std::move(registry)),
      close_(std::move(close)),
      waiting_since_(Clock::now().time_since_epoch().count()) {
  std::lock_guard lock(registry_->mutex_);
  // Eviction runs before this entry joins the list, so a newcomer never picks itself.
  if (registry_->open_ >= registry_->capacity_) registry_->evict_longest_waiting_locked();
  position_ = registry_->entries_.insert(registry_->entries_.end(), this);
  ++registry_->open_;
}

ConnectionRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mutex_);
  registry_->entries_.erase(position_);
  // An evicted entry was already subtracted when it was chosen.
  if (!evicted_) --registry_->open_;
}

void ConnectionRegistry::Entry::waiting_for_request() {
  if (waiting_.load(std::memory_order_relaxed)) return;
  waiting_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  waiting_.store(true, std::memory_order_release);
}

void ConnectionRegistry::Entry::serving_request() { waiting_.store(false, std::memory_order_relaxed); }

bool ConnectionRegistry::Entry::confirm_eviction() {
  // The connection changes its own state on this executor too, so what is read here is current.
  if (waiting_.load(std::memory_order_relaxed)) return true;
  std::lock_guard lock(registry_->mutex_);
  // Chosen but now serving: undo the eviction's decrement so the count matches the open
  // connections again.
  if (evicted_) {
    evicted_ = false;
    ++registry_->open_;
  }
  return false;
}

}  // namespace varnu
