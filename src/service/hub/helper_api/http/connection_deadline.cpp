#include "service/hub/helper_api/http/connection_deadline.hpp"

namespace varnu {

std::shared_ptr<ConnectionDeadline> ConnectionDeadline::create(boost::asio::ip::tcp::socket& socket) {
  return std::make_shared<ConnectionDeadline>(socket);
}

ConnectionDeadline::ConnectionDeadline(boost::asio::ip::tcp::socket& socket)
    : socket_(socket), timer_(socket.get_executor()) {}

void ConnectionDeadline::expires_after(Clock::duration limit) {
  deadline_ = Clock::now() + limit;
  if (deadline_ < timer_at_) start_timer(deadline_);
}

void ConnectionDeadline::start_timer(Clock::time_point at) {
  timer_at_ = at;
  timer_.expires_at(at);  // a wait still pending completes as cancelled
  // The owner may be gone by the time the wait completes (it owns the socket too): hold it only weakly.
  auto on_wait = [weak = weak_from_this()](const boost::system::error_code& error) {
    if (error) return;  // replaced by an earlier instant, or the connection ended
    if (auto self = weak.lock()) self->on_timer();
  };
  timer_.async_wait(std::move(on_wait));
}

void ConnectionDeadline::on_timer() {
  timer_at_ = Clock::time_point::max();
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() < deadline_) {
    start_timer(deadline_);
    return;
  }
  expired_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace varnu
