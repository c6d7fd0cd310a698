/*
 * Builds and tears down the worker pool: each worker owns one io_context, kept from running dry by
 * a work guard, and runs it on a thread of its own, calling run() again when a handler throws.
 * build creates every context before starting any thread; shut_down releases the guards, stops and
 * joins the workers, then shuts down each context's services.
 */
#include "service/windows/runtime.hpp"

#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <system_error>

namespace varnu::service {

Result<std::thread, OsError> start_os_thread(std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    // std::thread reports errno values (pthread or winpthreads) on both platforms.
    return failure(OsError{"thread creation (std::thread)", error.code().value(), "errno"});
  }
}

unsigned Runtime::default_worker_count() { return std::max(1u, std::thread::hardware_concurrency()); }

Runtime::~Runtime() { shut_down(); }

Result<std::unique_ptr<Runtime>, OsError> Runtime::build(unsigned worker_count, const ThreadStarter& start_thread) {
  worker_count = std::max(1u, worker_count);
  std::unique_ptr<Runtime> runtime;
  try {
    runtime.reset(new Runtime());
    // Every context and its guard exist before any thread starts, so a failure in this block
    // leaves no thread to join.
    runtime->contexts_.reserve(worker_count);
    runtime->work_.reserve(worker_count);
    runtime->workers_.reserve(worker_count);
    for (unsigned i = 0; i < worker_count; ++i) {
      runtime->contexts_.push_back(std::make_unique<WorkerContext>());
      runtime->work_.push_back(boost::asio::make_work_guard(*runtime->contexts_.back()));
    }
  } catch (const boost::system::system_error& error) {
    // Asio reports the platform's own code: GetLastError's on Windows, errno elsewhere.
    return failure(OsError{"I/O context creation", error.code().value(), "system"});
  } catch (const std::bad_alloc&) {
    return failure(OsError{"I/O context creation", static_cast<std::int32_t>(std::errc::not_enough_memory),
                           "errno"});
  }
  for (const std::unique_ptr<WorkerContext>& context : runtime->contexts_) {
    // The body holds a reference to the context, which the runtime owns and keeps alive until
    // shut_down has joined this thread.
    auto started = start_thread([&io_context = *context] {
      // A handler that throws must not end the worker, nor let the exception leave its thread.
      for (;;) {
        try {
          io_context.run();
          return;
        } catch (...) {
        }
      }
    });
    if (!started) return failure(started.error());  // the runtime's destructor joins those already started
    runtime->workers_.push_back(std::move(started).value());
  }
  return runtime;
}

boost::asio::any_io_executor Runtime::executor() { return contexts_.front()->get_executor(); }

WorkerExecutors Runtime::executors() {
  WorkerExecutors executors;
  executors.reserve(contexts_.size());
  for (const std::unique_ptr<WorkerContext>& context : contexts_) executors.push_back(context->get_executor());
  return executors;
}

void Runtime::shut_down() {
  // Dropping the guards lets run() return once queues empty; stop then ends it at once whatever is
  // still queued.
  work_.clear();
  for (const std::unique_ptr<WorkerContext>& context : contexts_) context->stop();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
  workers_.clear();
  // Services are shut down only after every join, so no worker is running a handler while pending
  // work is destroyed.
  for (const std::unique_ptr<WorkerContext>& context : contexts_) context->shutdown();
}

Result<std::unique_ptr<Runtime>, OsError> build_default_runtime() {
  return Runtime::build(Runtime::default_worker_count());
}

}  // namespace varnu::service
