#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <list>
#include <optional>
#include <vector>

#include "service/hub/helper_api/http/connection_deadline.hpp"
#include "service/hub/helper_api/http/connection_registry.hpp"
#include "service/hub/helper_api/http/http_date.hpp"

namespace varnu {
namespace {

TEST(HttpDate, FormatsImfFixdate) {
  using namespace std::chrono;
  EXPECT_EQ(format_http_date(sys_days{year{1994} / 11 / 6} + 8h + 49min + 37s), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(format_http_date(sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s), "Thu, 31 Dec 2026 23:59:59 GMT");
  EXPECT_EQ(format_http_date(sys_days{year{2000} / 2 / 29}), "Tue, 29 Feb 2000 00:00:00 GMT");
}

TEST(ConnectionRegistry, FullRegistryClosesTheLongestWaitingConnection) {
  auto registry = std::make_shared<ConnectionRegistry>(2);
  std::vector<int> closed;
  auto first = registry->add([&](auto) { closed.push_back(1); });
  auto second = registry->add([&](auto) { closed.push_back(2); });
  second->serving_request();
  first->serving_request();
  first->waiting_for_request();  // first waits again, after second became busy
  auto third = registry->add([&](auto) { closed.push_back(3); });
  EXPECT_EQ(closed, std::vector<int>{1}) << "the busy connection is never chosen";
  EXPECT_EQ(registry->open_connections(), 2u);

  // Everyone busy: the new connection is let in above the bound rather than turned away.
  third->serving_request();
  auto fourth = registry->add([&](auto) { closed.push_back(4); });
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(registry->open_connections(), 3u);

  first.reset();  // the evicted connection ends: it was already uncounted
  EXPECT_EQ(registry->open_connections(), 3u);
  fourth.reset();
  third.reset();
  second.reset();
  EXPECT_EQ(registry->open_connections(), 0u);
}

// The close runs later, on the chosen connection's own executor: a request taken up in between keeps the
// connection open, counted again, until it waits once more.
TEST(ConnectionRegistry, ConnectionBusySinceItWasChosenIsKept) {
  auto registry = std::make_shared<ConnectionRegistry>(1);
  std::weak_ptr<ConnectionRegistry::Entry> chosen;
  auto record = [&](std::weak_ptr<ConnectionRegistry::Entry> entry) { chosen = std::move(entry); };
  auto first = registry->add(record);
  auto second = registry->add(record);
  ASSERT_EQ(chosen.lock(), first);
  EXPECT_EQ(registry->open_connections(), 1u);

  first->serving_request();  // its request was read before the close got to run
  EXPECT_FALSE(first->confirm_eviction());
  EXPECT_EQ(registry->open_connections(), 2u);

  first->waiting_for_request();
  second->serving_request();
  chosen.reset();
  auto third = registry->add(record);
  ASSERT_EQ(chosen.lock(), first) << "waiting again, it is chosen again";
  EXPECT_TRUE(first->confirm_eviction());
  first.reset();
  EXPECT_EQ(registry->open_connections(), 2u);
}

TEST(ConnectionRegistry, OldestWaiterGoesFirst) {
  auto registry = std::make_shared<ConnectionRegistry>(3);
  std::vector<int> closed;
  std::vector<std::shared_ptr<ConnectionRegistry::Entry>> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(registry->add([&closed, i](auto) { closed.push_back(i); }));
  for (int i = 0; i < 3; ++i) entries.push_back(registry->add([&closed, i](auto) { closed.push_back(10 + i); }));
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 2}));
}

// The deadline closes the socket only once the limit in force has passed, so the pending read ends then and
// not before; limits set later replace earlier ones, in both directions.
TEST(ConnectionDeadline, ClosesTheSocketWhenTheLimitInForcePasses) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  using ms = std::chrono::milliseconds;
  struct Step {
    ms at;
    std::optional<ms> limit;  // nullopt: no limit
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::optional<ms> closed_at;  // nullopt: still open at the end
  };
  const Case cases[] = {
      {"a limit passes", {{0ms, 50ms}}, 50ms},
      {"a longer limit set before the first passes", {{0ms, 50ms}, {30ms, 150ms}}, 180ms},
      {"a shorter limit replaces a longer one", {{0ms, 10s}, {20ms, 50ms}}, 70ms},
      {"the limit is lifted", {{0ms, 50ms}, {20ms, std::nullopt}}, std::nullopt},
      {"lifted, then set again", {{0ms, std::nullopt}, {100ms, 50ms}}, 150ms},
  };
  constexpr ms kSlack = 400ms;  // scheduling delays, sanitizers

  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    boost::asio::io_context io;
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    const auto deadline = ConnectionDeadline::create(server);

    const auto start = Clock::now();
    std::optional<ms> ended;
    std::array<char, 16> buffer;
    server.async_read_some(boost::asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t) {
      EXPECT_TRUE(error) << "the read ended without an error";
      ended = std::chrono::duration_cast<ms>(Clock::now() - start);
    });
    std::list<boost::asio::steady_timer> steps;
    for (const Step& step : test.steps) {
      steps.emplace_back(io, start + step.at).async_wait([&deadline, limit = step.limit](boost::system::error_code) {
        if (limit) {
          deadline->expires_after(*limit);
        } else {
          deadline->expires_never();
        }
      });
    }
    const ms last_step = test.steps.back().at;
    io.run_until(start + std::max(test.closed_at.value_or(last_step), last_step) + kSlack);

    if (test.closed_at) {
      ASSERT_TRUE(ended) << "still open";
      EXPECT_GE(*ended, *test.closed_at);
      EXPECT_LT(*ended, *test.closed_at + kSlack);
      EXPECT_TRUE(deadline->expired());
    } else {
      EXPECT_FALSE(ended) << "closed after " << ended->count() << " ms";
      EXPECT_FALSE(deadline->expired());
    }
  }
}

}  // namespace
}  // namespace varnu
