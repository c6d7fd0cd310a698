/*
 * Checks how ConnectionDealer places connections on executors. choose turns an optional receiving
 * CPU into an executor index, seat counts a connection on that executor for as long as the Seat
 * lives, and connections reports the counts. A Seat's better_place proposes the receiving CPU's
 * executor only when a move would narrow the load gap, and move_to shifts the count there. All
 * executors share one context, so the tests observe only indices and counts.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "service/hub/helper_api/http/connection_dealer.hpp"

namespace varnu {
namespace {

// A dealer over `count` executors of one context: only the indices matter here.
std::shared_ptr<ConnectionDealer> make_dealer(boost::asio::io_context& context, std::size_t count,
                                              std::optional<unsigned> receiving_cpu = std::nullopt) {
  // Each executor is a copy of the same context's executor. The lambda gives every socket the same
  // receiving CPU, so all of one dealer's connections report that CPU.
  return std::make_shared<ConnectionDealer>(
      std::vector<boost::asio::any_io_executor>(count, boost::asio::any_io_executor(context.get_executor())),
      [receiving_cpu](boost::asio::ip::tcp::socket&) { return receiving_cpu; });
}

TEST(ConnectionDealer, ChoosesTheReceivingCpusExecutorElseTheLeastServed) {
  struct Case {
    std::string name;
    std::size_t executors;
    std::vector<std::optional<unsigned>> receiving_cpus;  // one connection each, all kept open
    std::vector<std::size_t> expected_connections;
  };
  // Each case gets a fresh dealer, and each seat stays alive until the case ends, so the counts
  // add up. For example, with 3 executors, CPUs 4, 5, 6 and 7 land on 4%3=1, 5%3=2, 6%3=0 and
  // 7%3=1, giving {1, 2, 1}. With no CPU, the two unknown connections in the 2-executor case both
  // go to executor 1, since it stays the less served, giving {3, 2}.
  const std::vector<Case> cases = {
      {"by the receiving CPU", 2, {1u, 1u, 0u}, {1, 2}},
      {"CPUs beyond the executors wrap around", 3, {4u, 5u, 6u, 7u}, {1, 2, 1}},
      // One client's connections must not be spread: all of them wake the thread beside it.
      {"one CPU's connections stay together", 2, std::vector<std::optional<unsigned>>(5, 0u), {5, 0}},
      {"no CPU known: in turn", 3, std::vector<std::optional<unsigned>>(7, std::nullopt), {3, 2, 2}},
      {"no CPU known: to the least served", 2, {0u, 0u, 0u, std::nullopt, std::nullopt}, {3, 2}},
      {"one executor takes everything", 1, {0u, 3u, std::nullopt}, {3}},
  };
  boost::asio::io_context context;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto dealer = make_dealer(context, c.executors);
    std::vector<ConnectionDealer::Seat> seats;
    // choose only returns an index. The count rises only when seat takes that index.
    for (const std::optional<unsigned>& cpu : c.receiving_cpus) seats.push_back(dealer->seat(dealer->choose(cpu)));
    std::vector<std::size_t> connections;
    for (std::size_t executor = 0; executor < c.executors; ++executor) {
      connections.push_back(dealer->connections(executor));
    }
    EXPECT_EQ(connections, c.expected_connections);
  }
}

TEST(ConnectionDealer, SeatMovesToTheReceivingCpusExecutorOnlyToEvenTheLoadsAndLeavesWhenDropped) {
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);

  // The client's bytes arrive on CPU 3: with two executors, executor 1's.
  auto dealer = make_dealer(context, 2, 3u);
  {
    ConnectionDealer::Seat seat = dealer->seat(0);
    EXPECT_FALSE(seat.better_place(socket).has_value()) << "1 against 0: a move would not narrow the gap";

    ConnectionDealer::Seat neighbour = dealer->seat(0);
    const std::optional<ConnectionDealer::Seat::Place> better = seat.better_place(socket);
    ASSERT_TRUE(better.has_value()) << "2 against 0";
    EXPECT_EQ(better->index, 1u);
    EXPECT_EQ(dealer->connections(0), 2u) << "counted where it is until it has moved";
    seat.move_to(*better);
    EXPECT_EQ(seat.executor_index(), 1u);
    EXPECT_EQ(dealer->connections(0), 1u);
    EXPECT_EQ(dealer->connections(1), 1u);
    EXPECT_FALSE(seat.better_place(socket).has_value()) << "already where it belongs";
    EXPECT_FALSE(neighbour.better_place(socket).has_value()) << "loads even: client threads trading CPUs";

    ConnectionDealer::Seat carried = std::move(seat);
    EXPECT_EQ(dealer->connections(1), 1u) << "a moved seat counts once";
  }
  // seat, neighbour and carried were all destroyed at the closing brace, and each one uncounted
  // itself. The moved-from seat uncounted nothing.
  EXPECT_EQ(dealer->connections(0), 0u);
  EXPECT_EQ(dealer->connections(1), 0u);

  // No receiving CPU known (Windows): a connection stays where it was dealt.
  auto without_cpu = make_dealer(context, 2);
  // Two seats on executor 0 against none on executor 1 would call for a move if a CPU were known.
  ConnectionDealer::Seat first = without_cpu->seat(0);
  ConnectionDealer::Seat second = without_cpu->seat(0);
  EXPECT_FALSE(first.better_place(socket).has_value());
}

}  // namespace
}  // namespace varnu
