#include <windows.h>

#include <atomic>

#include "service/windows/service_control_manager.hpp"

namespace varnu::service {
namespace {

OsError last_win32_error(std::string_view operation) {
  return OsError{operation, static_cast<std::int32_t>(GetLastError()), "win32"};
}

// The dispatch table carries no context and this is an own-process service, so the one service-main and the
// one handler live in process-wide slots that the WINAPI trampolines read.
std::atomic<ServiceMain> registered_service_main{nullptr};
std::atomic<ControlHandler> registered_handler{nullptr};

VOID WINAPI service_main_trampoline(DWORD argument_count, LPWSTR* arguments) {
  if (const ServiceMain service_main = registered_service_main.load()) {
    service_main(static_cast<std::uint32_t>(argument_count), arguments);
  }
}

DWORD WINAPI handler_trampoline(DWORD control, DWORD event_type, LPVOID event_data, LPVOID context) {
  if (const ControlHandler handler = registered_handler.load()) {
    return handler(control, event_type, event_data, context);
  }
  return ERROR_CALL_NOT_IMPLEMENTED;
}

class Win32ServiceControlManager final : public ServiceControlManager {
 public:
  Result<Done, OsError> start_dispatcher(const wchar_t* service_name, ServiceMain service_main) override {
    registered_service_main.store(service_main);
    // The table only borrows the name, which the caller keeps until this call returns.
    SERVICE_TABLE_ENTRYW table[] = {
        {const_cast<LPWSTR>(service_name), &service_main_trampoline},
        {nullptr, nullptr},
    };
    if (!StartServiceCtrlDispatcherW(table)) {
      return failure(last_win32_error("Windows call StartServiceCtrlDispatcherW"));
    }
    return Done{};
  }

  Result<StatusHandle, OsError> register_control_handler(const wchar_t* service_name, ControlHandler handler,
                                                          void* context) override {
    registered_handler.store(handler);
    const SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(service_name, &handler_trampoline, context);
    if (handle == nullptr) {
      return failure(last_win32_error("Windows call RegisterServiceCtrlHandlerExW"));
    }
    return StatusHandle{reinterpret_cast<std::uintptr_t>(handle)};
  }

  Result<Done, OsError> set_service_status(StatusHandle handle, const ServiceStatus& status) override {
    SERVICE_STATUS record{};
    record.dwServiceType = status.service_type;
    record.dwCurrentState = status.current_state;
    record.dwControlsAccepted = status.controls_accepted;
    record.dwWin32ExitCode = status.win32_exit_code;
    record.dwServiceSpecificExitCode = status.service_specific_exit_code;
    record.dwCheckPoint = status.check_point;
    record.dwWaitHint = status.wait_hint;
    if (!SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle.value), &record)) {
      return failure(last_win32_error("Windows call SetServiceStatus"));
    }
    return Done{};
  }
};

}  // namespace

ServiceControlManager& system_service_control_manager() {
  // Never destroyed: the Stop path ends the process while other threads may still use it.
  static Win32ServiceControlManager* const manager = new Win32ServiceControlManager();
  return *manager;
}

}  // namespace varnu::service
