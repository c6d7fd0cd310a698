#include "service/hub/helper_api/http/connection_registry.hpp"

namespace varnu {

std::shared_ptr<ConnectionRegistry::Entry> ConnectionRegistry::add(std::function<void()> close) {
  return std::make_shared<Entry>(shared_from_this(), std::move(close));
}

std::size_t ConnectionRegistry::open_connections() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void ConnectionRegistry::evict_longest_waiting_locked() {
  Entry* oldest = nullptr;
  for (Entry* entry : entries_) {
    if (entry->waiting_ && !entry->evicted_ && (!oldest || entry->waiting_since_ < oldest->waiting_since_)) {
      oldest = entry;
    }
  }
  if (!oldest) return;  // every connection is busy: let the new one in above the bound
  oldest->evicted_ = true;
  --open_;
  oldest->close_();
}

ConnectionRegistry::Entry::Entry(std::shared_ptr<ConnectionRegistry> registry, std::function<void()> close)
    : registry_(std::move(registry)), close_(std::move(close)), waiting_since_(Clock::now()) {
  std::lock_guard lock(registry_->mutex_);
  if (registry_->open_ >= registry_->capacity_) registry_->evict_longest_waiting_locked();
  position_ = registry_->entries_.insert(registry_->entries_.end(), this);
  ++registry_->open_;
}

ConnectionRegistry::Entry::~Entry() {
  std::lock_guard lock(registry_->mutex_);
  registry_->entries_.erase(position_);
  if (!evicted_) --registry_->open_;
}

void ConnectionRegistry::Entry::waiting_for_request() {
  std::lock_guard lock(registry_->mutex_);
  if (!waiting_) {
    waiting_ = true;
    waiting_since_ = Clock::now();
  }
}

void ConnectionRegistry::Entry::serving_request() {
  std::lock_guard lock(registry_->mutex_);
  waiting_ = false;
}

}  // namespace varnu
