#include "service/hub/launch_control/launch_program.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "service/hub/launch_control/command_line.hpp"
#include "service/hub/platform/system_error.hpp"
#include "service/hub/program_supervision/capture.hpp"
#include "service/hub/program_supervision/log_buffer.hpp"
#include "service/hub/program_supervision/program_slot.hpp"

namespace varnu {
namespace {

// Called with the slot lock held: the LogBuffer lock is the only one ever taken inside it.
std::string launch_failed(std::string text) {
  append_log_line(text);
  return text;
}

}  // namespace

std::string launch_program(const StartParams& params, const platform::ProgramFile& file) {
  ProgramSlot& slot = program_slot();
  // One hold of the lock across the stop and the launch: two starts at once cannot both stop an empty slot
  // and then overwrite each other's program, so no running program leaves the slot without being stopped.
  const std::lock_guard held(slot.lock);

  if (stop_recorded_program(slot, held).outcome == StopOutcome::StillRunning) {
    // The previous program could not be ended: it stays recorded, and no second program is started beside it.
    return launch_failed(platform::system_error_text(platform::timed_out_error()));
  }

  if (params.arg.find('\0') != std::string_view::npos) return launch_failed("nul byte found in provided data");

  const std::string command_line = build_command_line(params.path, params.arg);
  auto launched = platform::launch_process(file, {params.path, params.arg, command_line});
  if (!launched) return launch_failed(platform::system_error_text(launched.error()));

  platform::Process& process = launched.value().process;
  auto capture = start_capture(std::move(launched.value().standard_error));
  if (!capture) {
    // Without its capture thread the program's standard error would lead nowhere: end it, and report the
    // launch as failed. Should it not end in time, it is recorded so that a later stop can still end it.
    process.terminate();
    if (process.wait(STOP_WAIT_LIMIT).outcome == platform::WaitOutcome::TimedOut) {
      slot.program.emplace(LaunchedProgram{std::move(process)});
    }
    return launch_failed(platform::system_error_text(capture.error()));
  }

  slot.program.emplace(LaunchedProgram{std::move(process)});
  return {};
}

}  // namespace varnu
