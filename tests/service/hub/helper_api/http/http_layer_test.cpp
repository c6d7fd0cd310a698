#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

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
  auto first = registry->add([&] { closed.push_back(1); });
  auto second = registry->add([&] { closed.push_back(2); });
  second->serving_request();
  first->serving_request();
  first->waiting_for_request();  // first waits again, after second became busy
  auto third = registry->add([&] { closed.push_back(3); });
  EXPECT_EQ(closed, std::vector<int>{1}) << "the busy connection is never chosen";
  EXPECT_EQ(registry->open_connections(), 2u);

  // Everyone busy: the new connection is let in above the bound rather than turned away.
  third->serving_request();
  auto fourth = registry->add([&] { closed.push_back(4); });
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(registry->open_connections(), 3u);

  first.reset();  // the evicted connection ends: it was already uncounted
  EXPECT_EQ(registry->open_connections(), 3u);
  fourth.reset();
  third.reset();
  second.reset();
  EXPECT_EQ(registry->open_connections(), 0u);
}

TEST(ConnectionRegistry, OldestWaiterGoesFirst) {
  auto registry = std::make_shared<ConnectionRegistry>(3);
  std::vector<int> closed;
  std::vector<std::shared_ptr<ConnectionRegistry::Entry>> entries;
  for (int i = 0; i < 3; ++i) entries.push_back(registry->add([&closed, i] { closed.push_back(i); }));
  for (int i = 0; i < 3; ++i) entries.push_back(registry->add([&closed, i] { closed.push_back(10 + i); }));
  EXPECT_EQ(closed, (std::vector<int>{0, 1, 2}));
}

}  // namespace
}  // namespace varnu
