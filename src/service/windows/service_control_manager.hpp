#pragma once

#include <cstdint>
#include <string_view>

#include "service/common/result.hpp"

namespace varnu::service {

// The name under which the service is registered with the Service Control Manager (plain ASCII).
inline constexpr std::string_view SERVICE_NAME = "VarnuClientHelperService";

// SERVICE_STATUS, field for field in the Windows order.
struct ServiceStatus {
  std::uint32_t service_type = 0;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;

  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// Values of SERVICE_STATUS fields and HandlerEx codes that the service host uses. Named apart from the
// Windows macros (SERVICE_RUNNING, NO_ERROR, ...) so that this header can sit beside <windows.h>.
inline constexpr std::uint32_t TYPE_WIN32_OWN_PROCESS = 0x10;   // SERVICE_WIN32_OWN_PROCESS
inline constexpr std::uint32_t STATE_STOPPED = 1;               // SERVICE_STOPPED
inline constexpr std::uint32_t STATE_RUNNING = 4;               // SERVICE_RUNNING
inline constexpr std::uint32_t ACCEPT_STOP = 1;                 // SERVICE_ACCEPT_STOP
inline constexpr std::uint32_t CONTROL_STOP = 1;                // SERVICE_CONTROL_STOP
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;         // SERVICE_CONTROL_INTERROGATE
inline constexpr std::uint32_t ANSWER_NO_ERROR = 0;             // NO_ERROR
inline constexpr std::uint32_t ANSWER_NOT_IMPLEMENTED = 120;    // ERROR_CALL_NOT_IMPLEMENTED

// A failed operating-system call: which call, its error code, and the class of that code ("win32" for
// GetLastError codes, "errno" for POSIX ones).
struct OsError {
  std::string_view operation;
  std::int32_t code = 0;
  std::string_view category;
};

// Nothing to return but success.
struct Done {};

// The status handle that registration hands out. It is owned by the Service Control Manager and is never
// closed by the service, so it is a plain value.
struct StatusHandle {
  std::uintptr_t value = 0;
  friend bool operator==(const StatusHandle&, const StatusHandle&) = default;
};

// The service-main function: the argument count and that many NUL-terminated wide strings (UTF-16 on
// Windows), the first being the service name and the rest the start parameters.
using ServiceMain = void (*)(std::uint32_t argument_count, wchar_t** arguments);

// The HandlerEx contract: control code, event type, event data and the registration's context in; the
// answer to the manager out (NO_ERROR or ERROR_CALL_NOT_IMPLEMENTED in this service).
using ControlHandler = std::uint32_t (*)(std::uint32_t control, std::uint32_t event_type, void* event_data,
                                         void* context);

// The three Service Control Manager operations the service host relies on. The real implementation is
// Win32 or a POSIX stand-in, chosen at build time; tests substitute a fake.
class ServiceControlManager {
 public:
  virtual ~ServiceControlManager() = default;

  // StartServiceCtrlDispatcherW: runs service_main once on a thread of its own and keeps the calling thread,
  // on which every control request is delivered to the registered handler. Blocks while the service lives;
  // returns success only after the service has reported SERVICE_STOPPED.
  virtual Result<Done, OsError> start_dispatcher(const wchar_t* service_name, ServiceMain service_main) = 0;

  // RegisterServiceCtrlHandlerExW: from its success on, controls are delivered to handler with context.
  virtual Result<StatusHandle, OsError> register_control_handler(const wchar_t* service_name,
                                                                  ControlHandler handler, void* context) = 0;

  // SetServiceStatus.
  virtual Result<Done, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) = 0;
};

// The process's real Service Control Manager (one per process).
ServiceControlManager& system_service_control_manager();

}  // namespace varnu::service
