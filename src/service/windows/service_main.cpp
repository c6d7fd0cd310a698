#include "service/windows/service_main.hpp"

#include "service/hub/helper_api/http/serve_helper_api.hpp"
#include "service/windows/control_handler.hpp"
#include "service/windows/run_service.hpp"

namespace varnu::service {
namespace {

// The handler's context stays registered for the rest of the process, even after service_main returns.
constinit ControlContext service_control;

}  // namespace

void service_main(std::uint32_t argument_count, wchar_t** arguments) {
  const ServiceHost host{
      .manager = system_service_control_manager(),
      .control = service_control,
      .serve = &varnu::serve_helper_api,
      .build_runtime = &build_default_runtime,
  };
  static_cast<void>(host_service(host, argument_count, arguments));
}

}  // namespace varnu::service
