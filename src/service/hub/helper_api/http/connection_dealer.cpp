/*
 * Implements the dealer's choice of executor and its per-executor connection counts. choose sends
 * a connection to the executor of its receiving CPU modulo the executor count, or to the least
 * served one when no CPU is known. Each Seat adds one to its executor's counter while it lives,
 * and move_to carries that count to another executor. The counters are relaxed atomics, so a read
 * may lag changes made on other threads, and loads compared here are approximate.
 */
#include "service/hub/helper_api/http/connection_dealer.hpp"

#include <utility>

#include "service/hub/platform/sockets.hpp"

namespace varnu {

ConnectionDealer::ConnectionDealer(std::vector<boost::asio::any_io_executor> executors, ReceivingCpu receiving_cpu)
    : executors_(std::move(executors)),
      receiving_cpu_(std::move(receiving_cpu)),
      connections_(std::make_unique<std::atomic<std::size_t>[]>(executors_.size())) {}

std::optional<unsigned> ConnectionDealer::platform_receiving_cpu(boost::asio::ip::tcp::socket& socket) {
  return platform::receiving_cpu(socket.native_handle());
}

std::size_t ConnectionDealer::choose(std::optional<unsigned> receiving_cpu) {
  if (!receiving_cpu) return least_served();
  // For example, CPU 5 with two executors gives index 1.
  return *receiving_cpu % executors_.size();
}

ConnectionDealer::Seat ConnectionDealer::seat(std::size_t executor) { return Seat(shared_from_this(), executor); }

std::size_t ConnectionDealer::connections(std::size_t executor) const {
  return connections_[executor].load(std::memory_order_relaxed);
}

std::size_t ConnectionDealer::least_served() {
  // The search starts at next_ and keeps only a strictly smaller count, so a tie goes to the first
  // executor after next_. With counts {3,1,1} and next_ 0, this returns 1 and next_ becomes 1.
  std::size_t chosen = next_;
  for (std::size_t step = 1; step < executors_.size(); ++step) {
    const std::size_t executor = (next_ + step) % executors_.size();
    if (connections(executor) < connections(chosen)) chosen = executor;
  }
  next_ = (next_ + 1) % executors_.size();
  return chosen;
}

ConnectionDealer::Seat::Seat(std::shared_ptr<ConnectionDealer> dealer, std::size_t executor)
    : dealer_(std::move(dealer)), executor_(executor) {
  dealer_->connections_[executor_].fetch_add(1, std::memory_order_relaxed);
}

// The moved-from seat is left with a null dealer_, so its destructor subtracts nothing and the
// count stays with this seat.
ConnectionDealer::Seat::Seat(Seat&& other) noexcept
    : dealer_(std::move(other.dealer_)), executor_(other.executor_) {}

ConnectionDealer::Seat::~Seat() {
  if (dealer_) dealer_->connections_[executor_].fetch_sub(1, std::memory_order_relaxed);
}

auto ConnectionDealer::Seat::better_place(boost::asio::ip::tcp::socket& socket) const -> std::optional<Place> {
  // Only a move that narrows the gap between two loads. While they are even, client threads that trade CPUs
  // are followed by the service threads, which the scheduler wakes beside them; moving their connections as
  // well would only part them again. The loads are compared first, as the receiving CPU takes a system call.
  const std::size_t here = dealer_->connections(executor_);
  // With 5 connections here, an executor serving 3 qualifies (3 + 2 <= 5) and one serving 4 does
  // not.
  const auto narrows_the_gap = [&](std::size_t executor) { return dealer_->connections(executor) + 2 <= here; };
  bool any_narrows = false;
  for (std::size_t executor = 0; executor < dealer_->executors_.size(); ++executor) {
    any_narrows = any_narrows || narrows_the_gap(executor);
  }
  if (!any_narrows) return std::nullopt;

  // This call comes after the cheap count check, because it may take a system call.
  const std::optional<unsigned> cpu = dealer_->receiving_cpu_(socket);
  if (!cpu) return std::nullopt;
  const std::size_t better = *cpu % dealer_->executors_.size();
  if (better == executor_ || !narrows_the_gap(better)) return std::nullopt;
  return Place{better, dealer_->executors_[better]};
}

void ConnectionDealer::Seat::move_to(const Place& place) {
  dealer_->connections_[executor_].fetch_sub(1, std::memory_order_relaxed);
  dealer_->connections_[place.index].fetch_add(1, std::memory_order_relaxed);
  executor_ = place.index;
}

}  // namespace varnu
