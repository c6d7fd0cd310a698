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

// The process's asynchronous runtime: one io_context and its worker threads, which run it until shut down.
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

  boost::asio::any_io_executor executor();
  std::size_t worker_count() const { return workers_.size(); }

  // Stops the io_context and waits for every worker thread. Idempotent.
  void shut_down();

 private:
  Runtime();
  boost::asio::io_context io_context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
};

// Builds the runtime for service_main; tests substitute one that fails.
using RuntimeBuilder = std::function<Result<std::unique_ptr<Runtime>, OsError>()>;

// Runtime::build with the default worker count and real threads.
Result<std::unique_ptr<Runtime>, OsError> build_default_runtime();

}  // namespace varnu::service
