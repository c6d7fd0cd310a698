#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>

namespace varnu {

// The time limits of one connection, on one timer. Setting a limit only records the instant it ends; the timer
// wakes at the instant recorded when it was started, or earlier if a shorter limit came since, and closes the
// socket only when the limit then in force has really passed. So a request on a kept-alive connection costs a
// clock read, not a timer wait started and cancelled around every read.
//
// Used from the socket's executor only, which runs one handler at a time. Closing the socket makes whatever
// operation is pending on it complete with an error.
class ConnectionDeadline : public std::enable_shared_from_this<ConnectionDeadline> {
 public:
  using Clock = std::chrono::steady_clock;

  static std::shared_ptr<ConnectionDeadline> create(boost::asio::ip::tcp::socket& socket);
  explicit ConnectionDeadline(boost::asio::ip::tcp::socket& socket);

  void expires_after(Clock::duration limit);
  void expires_never() { deadline_ = Clock::time_point::max(); }
  bool expired() const { return expired_; }

 private:
  void start_timer(Clock::time_point at);
  void on_timer();

  boost::asio::ip::tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timer_at_ = Clock::time_point::max();  // max: no wait pending
  bool expired_ = false;
};

}  // namespace varnu
