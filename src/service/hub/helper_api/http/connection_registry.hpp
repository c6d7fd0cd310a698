#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace varnu {

// Keeps the number of open connections bounded without ever turning a new client away: when the bound is
// reached, the connection that has waited longest for (or on) its next request is closed to make room.
// Connections busy with a handler or a reply are never chosen.
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry> {
 public:
  class Entry;

  explicit ConnectionRegistry(std::size_t capacity) : capacity_(capacity) {}

  // Registers a new connection, evicting one first when full. `close` must be safe to call from any thread.
  std::shared_ptr<Entry> add(std::function<void()> close);

  std::size_t open_connections() const;

 private:
  friend class Entry;
  using Clock = std::chrono::steady_clock;

  void evict_longest_waiting_locked();

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry*> entries_;
  std::size_t open_ = 0;
};

class ConnectionRegistry::Entry {
 public:
  Entry(std::shared_ptr<ConnectionRegistry> registry, std::function<void()> close);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Idle, or reading a request that has not been handed to a route yet: may be evicted.
  void waiting_for_request();
  // A route or a reply is under way: not evicted.
  void serving_request();

 private:
  friend class ConnectionRegistry;

  std::shared_ptr<ConnectionRegistry> registry_;
  std::function<void()> close_;
  std::list<Entry*>::iterator position_;
  // Written by the connection alone and read by the eviction under the registry's lock: atomics, so that a
  // request does not take the registry's lock.
  std::atomic<Clock::rep> waiting_since_;
  std::atomic<bool> waiting_{true};
  bool evicted_ = false;  // under the registry's lock
};

}  // namespace varnu
