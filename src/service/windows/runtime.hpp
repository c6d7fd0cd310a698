#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "service/common/result.hpp"
#include "service/windows/service_control_manager.hpp"

namespace varnu::service {

// Starts an OS thread running body, or says why it could not.
using ThreadStarter = std::function<Result<std::thread, OsError>(std::function<void()> body)>;

// The real thread starter (std::thread).
Result<std::thread, OsError> start_os_thread(std::function<void()> body);

// One executor per worker thread of the runtime. Work bound to one of them runs on that thread alone, so a
// connection kept on one needs no strand, and the threads share no queue or lock while they serve.
using WorkerExecutors = std::vector<boost::asio::any_io_executor>;

// The process's asynchronous runtime: worker threads, each running an io_context of its own until shut down.
// The object owns the threads; destroying it shuts the runtime down.
class Runtime {
 public:
  // One worker per logical processor, at least one.
  static unsigned default_worker_count();

  // Builds the runtime with worker_count threads (at least one). If a thread cannot be started, the ones
  // already started are stopped and joined, and the failure is returned.
  static Result<std::unique_ptr<Runtime>, OsError> build(unsigned worker_count,
                                                         const ThreadStarter& start_thread = start_os_thread);

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // The first worker's executor.
  boost::asio::any_io_executor executor();
  // Every worker's executor, the first worker's first.
  WorkerExecutors executors();
  std::size_t worker_count() const { return workers_.size(); }

  // Stops every io_context and waits for every worker thread. Idempotent.
  void shut_down();

 private:
  // Exposes the shutdown of an io_context's services, so that every context can drop its pending work
  // while all of them still exist: that work may own sockets or timers of another worker's context.
  class WorkerContext : public boost::asio::io_context {
   public:
    WorkerContext() : boost::asio::io_context(1) {}
    using boost::asio::io_context::shutdown;
  };

  Runtime() = default;

  std::vector<std::unique_ptr<WorkerContext>> contexts_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Builds the runtime for service_main; tests substitute one that fails.
using RuntimeBuilder = std::function<Result<std::unique_ptr<Runtime>, OsError>()>;

// Runtime::build with the default worker count and real threads.
Result<std::unique_ptr<Runtime>, OsError> build_default_runtime();

}  // namespace varnu::service
