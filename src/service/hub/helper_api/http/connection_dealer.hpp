#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace varnu {

// Chooses which executor serves each connection, and counts the connections each one serves. Each executor
// stands for an I/O thread of its own.
//
// A connection goes to the executor of index (receiving CPU mod executors). A client thread's packets are
// received on the CPU it runs on, so all of one client thread's connections then wake one service thread,
// which the scheduler keeps beside it, instead of handing requests back and forth across CPUs. Where no
// receiving CPU is known, a connection goes to the executor that serves fewest.
//
// Client threads that connect while they share one CPU look alike at that moment, and would all land on one
// executor. So a connection is looked at again when its first bytes arrive, and on HTTP/1 now and then
// between requests: if its bytes now come in on another CPU, and that CPU's executor serves fewer connections
// by two or more, it moves there (see Seat).
class ConnectionDealer : public std::enable_shared_from_this<ConnectionDealer> {
 public:
  class Seat;
  // Where the packets of an open socket arrive; a parameter so that tests can say.
  using ReceivingCpu = std::function<std::optional<unsigned>(boost::asio::ip::tcp::socket&)>;

  // executors: at least one.
  explicit ConnectionDealer(std::vector<boost::asio::any_io_executor> executors,
                            ReceivingCpu receiving_cpu = platform_receiving_cpu);

  static std::optional<unsigned> platform_receiving_cpu(boost::asio::ip::tcp::socket& socket);

  const std::vector<boost::asio::any_io_executor>& executors() const { return executors_; }

  // The executor for a new connection. Called from one thread at a time.
  std::size_t choose(std::optional<unsigned> receiving_cpu);
  // Counts a connection on the executor of index `executor` until the seat is destroyed.
  Seat seat(std::size_t executor);

  std::size_t connections(std::size_t executor) const;

 private:
  std::size_t least_served();

  const std::vector<boost::asio::any_io_executor> executors_;
  const ReceivingCpu receiving_cpu_;
  std::unique_ptr<std::atomic<std::size_t>[]> connections_;
  // Where the search for the least served executor starts, moved on each time: equally served executors
  // then take connections in turn.
  std::size_t next_ = 0;
};

// One connection's place on an executor of the dealer.
class ConnectionDealer::Seat {
 public:
  Seat(std::shared_ptr<ConnectionDealer> dealer, std::size_t executor);
  Seat(Seat&& other) noexcept;
  Seat& operator=(Seat&&) = delete;
  Seat(const Seat&) = delete;
  ~Seat();

  struct Place {
    std::size_t index;
    boost::asio::any_io_executor executor;
  };

  std::size_t executor_index() const { return executor_; }

  // The executor the connection is better served on: that of the CPU its latest bytes came in on, when that
  // serves at least two connections fewer than this seat's. None when the connection stays, or when no
  // receiving CPU is known.
  std::optional<Place> better_place(boost::asio::ip::tcp::socket& socket) const;
  // The connection now runs on `place`.
  void move_to(const Place& place);

 private:
  std::shared_ptr<ConnectionDealer> dealer_;
  std::size_t executor_;
};

}  // namespace varnu
