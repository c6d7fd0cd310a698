#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "service/windows/runtime.hpp"

namespace varnu::service {
namespace {

TEST(Runtime, HasOneWorkerPerLogicalProcessorAndAtLeastOne) {
  const unsigned processors = std::thread::hardware_concurrency();
  EXPECT_EQ(Runtime::default_worker_count(), processors == 0 ? 1u : processors);
  auto runtime = build_default_runtime();
  ASSERT_TRUE(runtime.ok());
  EXPECT_EQ(runtime.value()->worker_count(), Runtime::default_worker_count());
}

TEST(Runtime, ZeroWorkersStillGivesOne) {
  auto runtime = Runtime::build(0);
  ASSERT_TRUE(runtime.ok());
  EXPECT_EQ(runtime.value()->worker_count(), 1u);
}

TEST(Runtime, RunsPostedWorkOnItsWorkersAndKeepsRunningAfterAHandlerThrows) {
  auto built = Runtime::build(2);
  ASSERT_TRUE(built.ok());
  Runtime& runtime = *built.value();
  boost::asio::post(runtime.executor(), [] { throw 1; });
  boost::asio::post(runtime.executor(), [] { throw 2; });
  std::promise<std::thread::id> ran;
  boost::asio::post(runtime.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(future.get(), std::this_thread::get_id());
  runtime.shut_down();
  EXPECT_EQ(runtime.worker_count(), 0u);
}

TEST(Runtime, ThreadFailureStopsAndJoinsTheWorkersAlreadyStarted) {
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  const ThreadStarter fail_third = [&](std::function<void()> body) -> Result<std::thread, OsError> {
    if (started == 2) return failure(OsError{"thread creation", 11, "errno"});
    ++started;
    return std::thread([body = std::move(body), &finished] {
      body();
      ++finished;
    });
  };

  auto runtime = Runtime::build(4, fail_third);

  ASSERT_FALSE(runtime.ok());
  EXPECT_EQ(runtime.error().code, 11);
  EXPECT_EQ(started.load(), 2);
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace varnu::service
