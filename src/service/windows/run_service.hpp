#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>

#include "service/common/result.hpp"
#include "service/windows/control_handler.hpp"
#include "service/windows/runtime.hpp"
#include "service/windows/service_control_manager.hpp"

namespace varnu::service {

// The one status the service reports while it lives.
inline constexpr ServiceStatus RUNNING_STATUS{
    .service_type = TYPE_WIN32_OWN_PROCESS,
    .current_state = STATE_RUNNING,
    .controls_accepted = ACCEPT_STOP,
    .win32_exit_code = 0,
    .service_specific_exit_code = 0,
    .check_point = 0,
    .wait_hint = 0,
};

// The serving step that run_service awaits on the runtime once the service is reported running. It is given
// every worker's executor, to spread its work over them.
using ServeStep = std::function<boost::asio::awaitable<void>(WorkerExecutors)>;

// The run sequence: registers control_handler (context: control), reports RUNNING_STATUS once, then awaits
// serve on the runtime's first executor. Completes when serving completes, or with the registration or status
// failure, in which case nothing is served (and after a registration failure nothing is reported).
boost::asio::awaitable<Result<Done, OsError>> run_service(ServiceControlManager& manager, ControlContext& control,
                                                          WorkerExecutors runtime, ServeStep serve);

// Everything service_main works with; tests substitute each part.
struct ServiceHost {
  ServiceControlManager& manager;
  ControlContext& control;
  ServeStep serve;
  RuntimeBuilder build_runtime;
};

// service_main's body: builds the runtime (on failure returns at once, nothing registered or reported),
// drives run_service on the calling thread until it completes, then shuts the runtime down. Returns the
// failure of the first step that failed. The start parameters are taken only to be ignored.
Result<Done, OsError> host_service(const ServiceHost& host, std::uint32_t argument_count, wchar_t** arguments);

}  // namespace varnu::service
