#include "service/windows/run_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace varnu::service {
namespace {

Result<StatusHandle, OsError> register_handler(ServiceControlManager& manager, ControlContext& control) {
  // The wide copy of the name lives only as long as the registration call.
  const std::wstring name(SERVICE_NAME.begin(), SERVICE_NAME.end());
  return manager.register_control_handler(name.c_str(), &control_handler, &control);
}

boost::asio::awaitable<void> run_and_keep_outcome(ServiceControlManager& manager, ControlContext& control,
                                                  WorkerExecutors runtime, ServeStep serve,
                                                  std::optional<Result<Done, OsError>>& outcome) {
  outcome.emplace(co_await run_service(manager, control, std::move(runtime), std::move(serve)));
}

}  // namespace

boost::asio::awaitable<Result<Done, OsError>> run_service(ServiceControlManager& manager, ControlContext& control,
                                                          WorkerExecutors runtime, ServeStep serve) {
  Result<StatusHandle, OsError> registered = register_handler(manager, control);
  if (!registered) co_return failure(registered.error());
  // Before the running report: from then on the manager may send Stop.
  control.remember(manager, registered.value());

  if (auto reported = manager.set_service_status(registered.value(), RUNNING_STATUS); !reported) {
    co_return failure(reported.error());
  }

  // Served on the runtime's worker threads; an exception from serving ends serving and stays a value here.
  // Named: GCC 12 may destroy a temporary twice across a co_await.
  const boost::asio::any_io_executor first = runtime.front();
  boost::asio::awaitable<void> serving = serve(std::move(runtime));
  auto [serve_error] =
      co_await boost::asio::co_spawn(first, std::move(serving), boost::asio::as_tuple(boost::asio::use_awaitable));
  static_cast<void>(serve_error);
  co_return Done{};
}

Result<Done, OsError> host_service(const ServiceHost& host, std::uint32_t /*argument_count*/,
                                   wchar_t** /*arguments*/) {
  auto built = host.build_runtime();
  if (!built) return failure(built.error());
  const std::unique_ptr<Runtime> runtime = std::move(built).value();

  // The run sequence is driven here, on the calling thread, by a context of its own; only the serving step
  // runs on the runtime.
  std::optional<Result<Done, OsError>> outcome;
  try {
    boost::asio::io_context driver(1);
    auto driving = boost::asio::make_work_guard(driver);
    boost::asio::co_spawn(driver,
                          run_and_keep_outcome(host.manager, host.control, runtime->executors(), host.serve, outcome),
                          [&driving](std::exception_ptr) { driving.reset(); });
    driver.run();
  } catch (...) {
    // The driver could not be built or run; the outcome stays empty.
  }
  runtime->shut_down();
  if (!outcome) return failure(OsError{"run sequence", 0, "internal"});
  return std::move(*outcome);
}

}  // namespace varnu::service
