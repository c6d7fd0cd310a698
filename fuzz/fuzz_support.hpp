#pragma once

// Shared pieces of the fuzz targets: a cursor over the fuzzer's bytes, a route table whose operations only
// record what they were asked, and a check that the fuzzer turns into a crash report.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/helper_api/routing/route_table.hpp"

namespace varnu::fuzz {

// A failed check aborts, so libFuzzer keeps the input as a crash.
#define VARNU_FUZZ_CHECK(condition)                                                    \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)

// Takes structured pieces off the front of the fuzzer's input; past its end everything is empty or zero.
class Cursor {
 public:
  Cursor(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto value = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return value;
  }
  bool flag() { return (byte() & 1) != 0; }
  // A piece of up to `max` bytes, its length taken from the input.
  std::string piece(std::size_t max) {
    const std::size_t length = std::min<std::size_t>({byte(), max, rest_.size()});
    std::string text(rest_.substr(0, length));
    rest_.remove_prefix(length);
    return text;
  }
  std::string rest() {
    std::string text(rest_);
    rest_ = {};
    return text;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

inline const std::string& fake_digest() {
  static const std::string digest(64, 'd');
  return digest;
}

// Route operations that do nothing but answer recognisable texts.
inline RouteOperations fake_operations() {
  return RouteOperations{[](const StartParams& params) { return "started:" + params.path; },
                         [] { return std::string("stopped"); }, [] { return std::string("fake logs"); }};
}

// One table for the whole run: building its thread pool per input would dominate the run time.
inline const RouteTable& fake_routes() {
  static const RouteTable table(fake_digest(), fake_operations(), 1);
  return table;
}

// Every status the routes and the local guard answer with.
inline bool is_route_status(unsigned status) {
  switch (status) {
    case 200: case 400: case 403: case 404: case 405: case 415: return true;
    default: return false;
  }
}

// Runs the route table the way a connection does and returns its reply. The I/O context lives as long as
// the table: the pool thread may still be inside its post to the context after the handler ran.
inline Reply run_routes(HelperRequest& request) {
  static boost::asio::io_context io;
  io.restart();
  auto work = boost::asio::make_work_guard(io);
  std::optional<Reply> reply;
  boost::asio::co_spawn(io, fake_routes().handle(request), [&](std::exception_ptr error, Reply answer) {
    VARNU_FUZZ_CHECK(!error);
    reply = std::move(answer);
    work.reset();
  });
  io.run();
  VARNU_FUZZ_CHECK(reply.has_value());
  return std::move(*reply);
}

}  // namespace varnu::fuzz
