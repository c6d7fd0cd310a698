// Reads from a test client's socket that give up after a bound, so that a server that never answers fails the
// test instead of hanging it. The client's own io_context is run on the calling thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <chrono>
#include <optional>
#include <string>

namespace varnu::testing {

inline constexpr std::chrono::seconds kReadBound{10};

// Runs `client` until `outcome` is set or the bound has passed; then cancels what is pending on `socket`.
// True when the outcome came in time.
inline bool run_bounded(boost::asio::io_context& client, boost::asio::ip::tcp::socket& socket,
                        const std::optional<boost::system::error_code>& outcome) {
  client.restart();
  client.run_for(kReadBound);
  if (outcome) return true;
  socket.cancel();
  client.restart();
  client.run();
  return false;
}

// Reads into `received` until `text` has arrived; false when the connection ends first or nothing more comes
// within the bound.
inline bool read_until_seen(boost::asio::io_context& client, boost::asio::ip::tcp::socket& socket,
                            std::string& received, const std::string& text) {
  std::optional<boost::system::error_code> outcome;
  boost::asio::async_read_until(socket, boost::asio::dynamic_buffer(received), text,
                                [&outcome](boost::system::error_code error, std::size_t) { outcome = error; });
  return run_bounded(client, socket, outcome) && !*outcome;
}

// Reads into `received` until the server closes the connection; false when it is still open after the bound.
inline bool read_until_closed(boost::asio::io_context& client, boost::asio::ip::tcp::socket& socket,
                              std::string& received) {
  std::optional<boost::system::error_code> outcome;
  boost::asio::async_read(socket, boost::asio::dynamic_buffer(received),
                          [&outcome](boost::system::error_code error, std::size_t) { outcome = error; });
  return run_bounded(client, socket, outcome) && *outcome == boost::asio::error::eof;
}

}  // namespace varnu::testing
