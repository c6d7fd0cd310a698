#pragma once

#include <atomic>
#include <cstdint>

#include "service/windows/service_control_manager.hpp"

namespace varnu::service {

// What the Stop path needs in order to report SERVICE_STOPPED: the manager and the status handle that
// run_service obtained. Handed to the manager as the handler's context; it must live as long as the
// registration, which is the rest of the process.
class ControlContext {
 public:
  constexpr ControlContext() = default;
  ControlContext(const ControlContext&) = delete;
  ControlContext& operator=(const ControlContext&) = delete;

  // Called by run_service once registration has returned the handle.
  void remember(ServiceControlManager& manager, StatusHandle handle);

  // Reports SERVICE_STOPPED through the remembered handle; nothing when none is remembered yet.
  void report_stopped() const;

 private:
  std::atomic<std::uintptr_t> status_handle_{0};
  // Written last and read first: when set, status_handle_ is valid.
  std::atomic<ServiceControlManager*> manager_{nullptr};
};

// The status that the Stop path reports just before the process ends.
inline constexpr ServiceStatus STOPPED_STATUS{
    .service_type = TYPE_WIN32_OWN_PROCESS,
    .current_state = STATE_STOPPED,
    .controls_accepted = 0,
    .win32_exit_code = 0,
    .service_specific_exit_code = 0,
    .check_point = 0,
    .wait_hint = 0,
};

// The HandlerEx callback. Stop flushes standard output, reports SERVICE_STOPPED through the ControlContext
// given as context (if any) and ends the process with exit code 0 without returning; Interrogate answers
// NO_ERROR (0); every other code answers ERROR_CALL_NOT_IMPLEMENTED (120). The event type and event data
// are never read.
std::uint32_t control_handler(std::uint32_t control, std::uint32_t event_type, void* event_data, void* context);

}  // namespace varnu::service
