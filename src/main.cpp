// The process entry: hands the service to the Service Control Manager's dispatcher and stays there while
// the service lives. Started any other way, it writes one error line and exits with code 1.
#include <string>

#include "service/hub/platform/system_error.hpp"
#include "service/windows/error_line.hpp"
#include "service/windows/host_platform.hpp"
#include "service/windows/service_control_manager.hpp"
#include "service/windows/service_main.hpp"

int main() {
  using namespace varnu::service;
  ensure_standard_streams();
  auto dispatched = [] {
    // The name lives until the dispatcher has returned.
    const std::wstring service_name(SERVICE_NAME.begin(), SERVICE_NAME.end());
    return system_service_control_manager().start_dispatcher(service_name.c_str(), &service_main);
  }();
  if (dispatched) return 0;
  const OsError& error = dispatched.error();
  write_error_line(format_error_line(error, varnu::platform::system_message(error.code)));
  return 1;
}
