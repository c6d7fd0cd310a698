#include "service/hub/program_supervision/program_slot.hpp"

namespace varnu {

ProgramSlot& program_slot() {
  // Never destroyed: nothing must tear the slot down while another thread may still stop or launch.
  static ProgramSlot* const slot = new ProgramSlot;
  return *slot;
}

StopResult stop_recorded_program(ProgramSlot& slot, const std::lock_guard<std::mutex>&) noexcept {
  if (!slot.program) return {StopOutcome::NothingRecorded, std::nullopt};
  platform::Process& process = slot.program->process;
  // Failures are not reported: a program that has already ended cannot be terminated, and the wait below
  // tells what matters.
  process.terminate();
  const platform::WaitResult waited = process.wait(STOP_WAIT_LIMIT);
  if (waited.outcome == platform::WaitOutcome::TimedOut) return {StopOutcome::StillRunning, std::nullopt};
  slot.program.reset();
  if (waited.outcome == platform::WaitOutcome::Exited) return {StopOutcome::Ended, waited.exit_code};
  // The wait itself failed: nothing more can be learnt or done through this record.
  return {StopOutcome::Ended, std::nullopt};
}

StopResult stop_recorded_program() noexcept {
  ProgramSlot& slot = program_slot();
  const std::lock_guard held(slot.lock);
  return stop_recorded_program(slot, held);
}

std::string stop_program() {
  stop_recorded_program();
  return {};
}

}  // namespace varnu
