/*
 * Drives RouteTable through its coroutine handle on an io_context, as a connection would. It
 * checks dispatch by method and path, the start route's body handling, the locality check, and
 * that a stop is still served while every start thread is blocked. The fixture builds a table
 * whose operations only record into Calls. Each request gets a CountingBody that counts reads, so
 * a test can tell whether a route touched the body. request_path is also checked on its own, with
 * a table of targets.
 */
#include "service/hub/helper_api/routing/route_table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "support/eventually.hpp"

namespace varnu {
namespace {

// The digest the table is built with; the ping route returns it verbatim as its 200 body.
const std::string kDigest(64, 'a');
constexpr const char* kText = "text/plain; charset=utf-8";

// Shared record of what the table asked for: the fixture's operation lambdas and every
// CountingBody write here, and the tests assert on it afterwards.
struct Calls {
  std::vector<StartParams> starts;
  int stops = 0;
  int logs = 0;
  int body_reads = 0;
};

// Request body that hands back all its bytes in one read and counts each read, so a test can
// assert that a route left the body unread.
class CountingBody final : public RequestBody {
 public:
  CountingBody(std::string bytes, Calls& calls) : bytes_(std::move(bytes)), calls_(calls) {}
  boost::asio::awaitable<Result<std::string, std::string>> read_all() override {
    ++calls_.body_reads;
    co_return bytes_;
  }

 private:
  std::string bytes_;
  // Held by reference, so the Calls object must outlive every body built on it.
  Calls& calls_;
};

class RouteTableTest : public ::testing::Test {
 protected:
  Reply handle(std::string method, std::string target, std::optional<std::string> content_type = std::nullopt,
               std::string body_bytes = {}) {
    CountingBody body(std::move(body_bytes), calls_);
    // The origin flag is false and the host list empty; the locality test below shows this
    // combination passes with 200.
    HelperRequest request{std::move(method), std::move(target), std::move(content_type), false, {}, &body};
    return run(request);
  }

  // Runs the table on the fixture's I/O context, the way a connection does. The context outlives the table:
  // a pool thread may still be inside its post to the context after the handler ran.
  Reply run(HelperRequest& request) {
    boost::asio::io_context& io = io_;
    // restart() is needed before every run() after the first, because a previous run() that
    // returned leaves the context stopped and run() would return at once.
    io.restart();
    // Keeps run() going until the completion handler resets the guard, even while the reply is
    // still being produced on another thread and posted back.
    auto work = boost::asio::make_work_guard(io);
    std::optional<Reply> reply;
    boost::asio::co_spawn(io, table_.handle(request), [&](std::exception_ptr error, Reply answer) {
      EXPECT_FALSE(error);
      reply = std::move(answer);
      work.reset();
    });
    io.run();
    // Status 0 stands for "no reply arrived"; no expected reply has that status, so a missing
    // reply fails the comparison.
    return reply.value_or(Reply{0, std::nullopt, {}});
  }

  Calls calls_;
  boost::asio::io_context io_;
  // The trailing 2 is the start-thread count, passed the same way kStartThreads is in the threads
  // test.
  RouteTable table_{kDigest,
                    RouteOperations{[this](const StartParams& params) {
                                      calls_.starts.push_back(params);
                                      return std::string("started");
                                    },
                                    [this] {
                                      ++calls_.stops;
                                      return std::string();
                                    },
                                    [this] {
                                      ++calls_.logs;
                                      return std::string("one\n\ntwo\n");
                                    }},
                    2};
};

// Only an exact, case-sensitive first path segment matches. Percent escapes, a doubled slash and a
// longer segment all miss, while later segments and a query are ignored. Absolute-form targets are
// reduced to their path first. Every miss here comes back as 405, like "GET /nowhere" in the
// rejection tests. The two POST /stop cases call the stop operation, hence two stops.
TEST_F(RouteTableTest, DispatchTable) {
  struct Case {
    std::string method;
    std::string target;
    Reply reply;
  };
  const Reply not_allowed{405, kText, "HTTP method not allowed"};
  const std::vector<Case> cases = {
      {"GET", "/ping", {200, kText, kDigest}},
      {"GET", "/ping/", {200, kText, kDigest}},
      {"GET", "/ping/a/b", {200, kText, kDigest}},
      {"GET", "/ping?x=1", {200, kText, kDigest}},
      {"GET", "ping", {200, kText, kDigest}},
      {"GET", "http://127.0.0.1:48732/ping", {200, kText, kDigest}},
      {"GET", "http://127.0.0.1:48732/ping?q", {200, kText, kDigest}},
      {"GET", "http://127.0.0.1:48732", not_allowed},
      {"GET", "/PING", not_allowed},
      {"GET", "/pingx", not_allowed},
      {"GET", "//ping", not_allowed},
      {"GET", "/%70ing", not_allowed},
      {"HEAD", "/ping", not_allowed},
      {"get", "/ping", not_allowed},
      {"POST", "/ping", not_allowed},
      {"GET", "/start", not_allowed},
      {"PUT", "/stop", not_allowed},
      {"DELETE", "/logs", not_allowed},
      {"GET", "/", not_allowed},
      {"GET", "", not_allowed},
      {"POST", "/stop", {200, kText, ""}},
      {"POST", "/stop/now", {200, kText, ""}},
      {"GET", "/logs", {200, "text/plain", "one\n\ntwo\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(handle(c.method, c.target), c.reply);
  }
  EXPECT_EQ(calls_.body_reads, 0) << "only the start route reads a body";
  EXPECT_EQ(calls_.stops, 2);
}

// A segment after /start still reaches the start route, and with no content type given the body is
// still decoded. The operation's return value becomes the 200 body.
TEST_F(RouteTableTest, StartRouteDecodesItsBodyAndCallsTheOperation) {
  EXPECT_EQ(handle("POST", "/start/extra", std::nullopt, R"({"path":"a","arg":"b"})"),
            (Reply{200, kText, "started"}));
  ASSERT_EQ(calls_.starts.size(), 1u);
  EXPECT_EQ(calls_.starts[0], (StartParams{"a", "b"}));
}

// A non-JSON content type yields 415 and leaves the body unread. A JSON body missing a field
// yields 400 carrying the decoder's message. Neither reaches the operation, and both outrank the
// 405 that the other routes give.
TEST_F(RouteTableTest, StartRefusalsWinOverMethodMismatches) {
  EXPECT_EQ(handle("POST", "/start", "text/plain", R"({"path":"a","arg":"b"})"),
            (Reply{415, kText, "The request's content-type is not supported"}));
  EXPECT_EQ(calls_.body_reads, 0) << "a refused content type leaves the body unread";
  EXPECT_EQ(handle("POST", "/start", "application/json", "{}"),
            (Reply{400, kText, "Request body deserialize error: missing field `path` at line 1 column 2"}));
  EXPECT_TRUE(calls_.starts.empty());
}

TEST_F(RouteTableTest, NonLocalRequestsAreRefusedBeforeAnyRoute) {
  CountingBody body("", calls_);
  struct Case {
    bool origin;
    std::vector<std::string> hosts;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {true, {}, 403},
      {false, {"evil.example"}, 403},
      {false, {"127.0.0.1:48732", "evil.example"}, 403},
      {false, {"localhost:4873"}, 403},
      {false, {"LocalHost:48732"}, 200},
      {false, {"127.0.0.1"}, 200},
      {false, {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hosts));
    // The one empty body is reused for all cases; GET /ping never reads it.
    HelperRequest request{"GET", "/ping", std::nullopt, c.origin, c.hosts, &body};
    const Reply answer = run(request);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.content_type, kText);
  }
}

// A start reads its file for as long as the file has data, which a pipe or a device may never stop having.
// With every start thread held so, a stop is still served, and the held starts still answer once released.
TEST(RouteTableThreads, StopIsServedWhileEveryStartThreadIsHeld) {
  using varnu::testing::eventually;
  // Each start blocks in its operation until released is set. Sending kStartThreads + 1 starts
  // therefore fills every start thread and leaves one start without a thread, and the stop must
  // still complete in that state.
  constexpr int kStartThreads = 2;
  // The context outlives the table: a pool thread may still be inside its post to the context.
  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable released_changed;
  bool released = false;
  // Counts starts that have entered the operation. Reaching kStartThreads shows that every start
  // thread is blocked.
  std::atomic<int> starts_held{0};
  RouteTable table(kDigest,
                   RouteOperations{[&](const StartParams&) {
                                     ++starts_held;
                                     std::unique_lock lock(mutex);
                                     released_changed.wait(lock, [&] { return released; });
                                     return std::string("refused");
                                   },
                                   [] { return std::string(); }, [] { return std::string(); }},
                   kStartThreads);
  auto work = boost::asio::make_work_guard(io);
  // One thread runs the context, so every handler coroutine resumes there while the start
  // operations block elsewhere.
  std::thread io_thread([&] { io.run(); });

  Calls calls;
  // Deques keep element addresses stable on push_back. Each request points at its body, and each
  // posted lambda holds a reference to its request.
  std::deque<CountingBody> bodies;
  std::deque<HelperRequest> requests;
  std::atomic<int> starts_answered{0};
  std::atomic<int> stops_answered{0};
  auto send = [&](std::string target, std::string body, std::atomic<int>& answered) {
    bodies.emplace_back(std::move(body), calls);
    requests.push_back(HelperRequest{"POST", std::move(target), "application/json", false, {}, &bodies.back()});
    HelperRequest& request = requests.back();
    // Posting makes the co_spawn happen on the I/O thread rather than on the test thread that
    // calls send.
    boost::asio::post(io, [&table, &request, &io, &answered] {
      boost::asio::co_spawn(io, table.handle(request), [&answered](std::exception_ptr error, Reply reply) {
        EXPECT_FALSE(error);
        // Every reply must be 200, including the starts, whose operation returns the text
        // "refused" as the body.
        EXPECT_EQ(reply.status, 200u);
        ++answered;
      });
    });
  };

  for (int i = 0; i < kStartThreads + 1; ++i) send("/start", R"({"path":"p","arg":"a"})", starts_answered);
  EXPECT_TRUE(eventually([&] { return starts_held.load() == kStartThreads; }));
  send("/stop", "", stops_answered);
  EXPECT_TRUE(eventually([&] { return stops_answered.load() == 1; })) << "the stop waited behind the starts";
  // No start has answered yet, so the stop was served past the held starts rather than after them.
  EXPECT_EQ(starts_answered.load(), 0);

  {
    // Setting the flag under the mutex means a start that has checked the predicate but not yet
    // waited cannot miss the change.
    const std::lock_guard lock(mutex);
    released = true;
  }
  released_changed.notify_all();
  EXPECT_TRUE(eventually([&] { return starts_answered.load() == kStartThreads + 1; }));
  // With the guard released, run() returns once no work is left, which lets join() finish.
  work.reset();
  io_thread.join();
}

TEST(RequestPath, StripsQueryAndAuthority) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ping", "/ping"},         {"/ping?x=1", "/ping"},           {"/a/b?c/d", "/a/b"},
      {"http://h:1/p?q", "/p"},   {"http://h:1?q", ""},             {"http://h", ""},
      {"*", "*"},                 {"", ""},                         {"/#frag", "/"},
  };
  for (const auto& [target, path] : cases) {
    SCOPED_TRACE(target);
    EXPECT_EQ(request_path(target), path);
  }
}

}  // namespace
}  // namespace varnu
