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

  // Registers a new connection, evicting one first when full. When this connection is the one chosen, `close` is
  // called with its registration, from any thread: it closes the connection on the connection's own executor,
  // if `confirm_eviction()` still agrees there.
  using Close = std::function<void(std::weak_ptr<Entry>)>;
  std::shared_ptr<Entry> add(Close close);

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

class ConnectionRegistry::Entry : public std::enable_shared_from_this<Entry> {
 public:
  Entry(std::shared_ptr<ConnectionRegistry> registry, Close close);
  ~Entry();
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Idle, or reading a request that has not been handed to a route yet: may be evicted.
  void waiting_for_request();
  // A route or a reply is under way: not evicted.
  void serving_request();
  // Called on the connection's own executor before an eviction closes it. A connection that has taken up a
  // request since it was chosen is kept, and counted again: closing it now would lose the reply.
  bool confirm_eviction();

 private:
  friend class ConnectionRegistry;

  std::shared_ptr<ConnectionRegistry> registry_;
  Close close_;
  std::list<Entry*>::iterator position_;
  // Written by the connection alone and read by the eviction under the registry's lock: atomics, so that a
  // request does not take the registry's lock.
  std::atomic<Clock::rep> waiting_since_;
  std::atomic<bool> waiting_{true};
  bool evicted_ = false;  // under the registry's lock
};

}  // namespace varnu
