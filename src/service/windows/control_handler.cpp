#include "service/windows/control_handler.hpp"

#include <cstdio>
#include <iostream>

#include "service/windows/host_platform.hpp"

namespace varnu::service {

void ControlContext::remember(ServiceControlManager& manager, StatusHandle handle) {
  status_handle_.store(handle.value, std::memory_order_relaxed);
  manager_.store(&manager, std::memory_order_release);
}

void ControlContext::report_stopped() const {
  ServiceControlManager* const manager = manager_.load(std::memory_order_acquire);
  if (manager == nullptr) return;
  const StatusHandle handle{status_handle_.load(std::memory_order_relaxed)};
  // Whatever the manager answers, the process ends next.
  static_cast<void>(manager->set_service_status(handle, STOPPED_STATUS));
}

namespace {

// A manager that sees the process end without a stopped report treats it as a crash, so the report comes
// first; then the process ends at once, with no clean-up of the runtime, the listener or a launched program.
[[noreturn]] void stop_process(const ControlContext* context) {
  std::cout.flush();
  std::fflush(stdout);
  if (context != nullptr) context->report_stopped();
  end_process(0);
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, std::uint32_t /*event_type*/, void* /*event_data*/,
                              void* context) {
  switch (control) {
    case CONTROL_STOP:
      stop_process(static_cast<const ControlContext*>(context));
    case CONTROL_INTERROGATE:
      return ANSWER_NO_ERROR;
    default:
      return ANSWER_NOT_IMPLEMENTED;
  }
}

}  // namespace varnu::service
