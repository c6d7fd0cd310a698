/*
 * Tests Runtime, a pool of worker threads in which each worker has an executor and a thread of its
 * own. Runtime::build takes a worker count, raises 0 to 1, and can take a thread starter in place
 * of the usual one. executors() lists one executor per worker, and executor() is the first of
 * them. Workers keep running after a handler throws. shut_down brings worker_count to zero, and
 * destroying the runtime must cope with pending work that ties workers together. If one thread
 * fails to start, build joins the workers already started and returns the error.
 */
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "service/windows/runtime.hpp"

namespace varnu::service {
namespace {

TEST(Runtime, HasOneWorkerPerLogicalProcessorAndAtLeastOne) {
  const unsigned processors = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the count is unknown, and the default count then falls
  // back to 1.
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
  // The first two handlers throw, and the third posted handler must still run, so an exception
  // does not stop a worker.
  boost::asio::post(runtime.executor(), [] { throw 1; });
  boost::asio::post(runtime.executor(), [] { throw 2; });
  std::promise<std::thread::id> ran;
  boost::asio::post(runtime.executor(), [&ran] { ran.set_value(std::this_thread::get_id()); });
  auto future = ran.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The work ran on a worker and not on the thread that posted it.
  EXPECT_NE(future.get(), std::this_thread::get_id());
  runtime.shut_down();
  // After shut_down the runtime reports no workers.
  EXPECT_EQ(runtime.worker_count(), 0u);
}

TEST(Runtime, EachExecutorRunsAllItsWorkOnOneThreadOfItsOwn) {
  auto built = Runtime::build(3);
  ASSERT_TRUE(built.ok());
  Runtime& runtime = *built.value();
  const WorkerExecutors executors = runtime.executors();
  ASSERT_EQ(executors.size(), 3u);
  EXPECT_EQ(executors.front(), runtime.executor());

  constexpr int kPostsPerExecutor = 200;
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> threads(executors.size());
  // 3 executors times 200 posts gives 600 handlers, and the one that brings the count to zero
  // fulfils the promise.
  std::atomic<int> remaining = static_cast<int>(executors.size()) * kPostsPerExecutor;
  std::promise<void> all_ran;
  for (int post = 0; post < kPostsPerExecutor; ++post) {
    for (std::size_t index = 0; index < executors.size(); ++index) {
      // index is copied into each handler, and the thread sets are shared by every worker, so each
      // insert happens under the mutex.
      boost::asio::post(executors[index], [&, index] {
        {
          std::lock_guard lock(mutex);
          threads[index].insert(std::this_thread::get_id());
        }
        if (--remaining == 0) all_ran.set_value();
      });
    }
  }
  ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  std::set<std::thread::id> all;
  for (const std::set<std::thread::id>& used : threads) {
    // Each executor used exactly one thread, the three threads are all different, and none of them
    // is the test thread.
    ASSERT_EQ(used.size(), 1u);
    all.insert(*used.begin());
  }
  EXPECT_EQ(all.size(), executors.size());
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
}

// Work left pending on one worker's context may own an I/O object of another's: shutting down must not
// destroy any context while another still holds such work (a fault the address sanitizer reports).
TEST(Runtime, ShutsDownWithPendingWorkThatOwnsAnotherWorkersTimer) {
  auto built = Runtime::build(2);
  ASSERT_TRUE(built.ok());
  std::unique_ptr<Runtime> runtime = std::move(built).value();
  const WorkerExecutors executors = runtime->executors();
  std::promise<void> waiting;
  boost::asio::post(executors[1], [&] {
    // Work on worker 1 creates one timer on each worker. The handler pending on worker 1 holds
    // shared ownership of worker 0's timer, so that timer lives as long as worker 1's pending
    // work.
    auto first_workers_timer = std::make_shared<boost::asio::steady_timer>(executors[0], std::chrono::hours(1));
    auto second_workers_timer = std::make_shared<boost::asio::steady_timer>(executors[1], std::chrono::hours(1));
    second_workers_timer->async_wait([first_workers_timer, second_workers_timer](boost::system::error_code) {});
    first_workers_timer->async_wait([](boost::system::error_code) {});
    waiting.set_value();
  });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Both one-hour waits are still pending, so destroying the runtime must tear down the workers'
  // contexts in an order that leaves no pending work holding a destroyed context's object.
  runtime.reset();
}

TEST(Runtime, ThreadFailureStopsAndJoinsTheWorkersAlreadyStarted) {
  std::atomic<int> started = 0;
  std::atomic<int> finished = 0;
  // started counts only the threads that were actually created: the first two calls start threads
  // and the third returns the error.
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
  // By the time build returns, both started threads have finished, so the failure stopped the
  // workers that were already running and waited for them.
  EXPECT_EQ(finished.load(), 2);
}

}  // namespace
}  // namespace varnu::service
