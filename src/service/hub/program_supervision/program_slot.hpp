#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "service/hub/platform/process.hpp"

namespace varnu {

// The record of the one launched program: it owns the program's process handle (and, on Windows, its
// primary-thread handle). Discarding it releases the handles but never ends the program.
struct LaunchedProgram {
  platform::Process process;
};

// The process-wide slot: at most one launched program, behind one plain blocking lock.
struct ProgramSlot {
  std::mutex lock;
  std::optional<LaunchedProgram> program;
};

// Created empty on first use; lives until the process ends.
ProgramSlot& program_slot();

// How long a stop waits for the terminated program to end. Termination is normally over within
// milliseconds; the limit only matters when it fails (the program cannot be ended, or is stuck in the
// kernel). A stop then gives up instead of holding the slot lock, and a serving thread, without end.
inline constexpr std::chrono::milliseconds STOP_WAIT_LIMIT{10'000};

enum class StopOutcome {
  NothingRecorded,  // the slot was empty
  Ended,            // the program has ended and the slot is now empty
  StillRunning,     // the program did not end within STOP_WAIT_LIMIT: it stays recorded, so it stays stoppable
};

struct StopResult {
  StopOutcome outcome = StopOutcome::NothingRecorded;
  std::optional<std::int64_t> exit_code;  // known only when the program ended
};

// Ends the recorded program (see platform::Process::terminate), waits at most STOP_WAIT_LIMIT for it and
// forgets it. The caller holds slot.lock, as `held` shows.
StopResult stop_recorded_program(ProgramSlot& slot, const std::lock_guard<std::mutex>& held) noexcept;

// The same, taking the slot lock for the duration.
StopResult stop_recorded_program() noexcept;

// Terminates the recorded program (exit code 1), waits for it and empties the slot. Returns the reply text
// of a stop request, which is always empty.
std::string stop_program();

}  // namespace varnu
