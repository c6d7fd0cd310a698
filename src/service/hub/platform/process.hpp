#pragma once

// The process, thread, pipe, file and handle operations that launch control and program supervision use.
// One implementation per platform (process_win32.cpp, process_posix.cpp), chosen by CMake. Failures are
// returned as OS error codes (GetLastError / errno values); nothing here throws.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "service/common/result.hpp"
#include "service/hub/platform/owned_handle.hpp"

namespace varnu::platform {

// An OS error code: a GetLastError value on Windows, an errno value elsewhere.
using OsError = std::int32_t;

using Done = std::monostate;

// A program file opened for verification. It stays open until the launch, and the launch runs this very
// file, so what was hashed is what runs. On Windows it is opened with read sharing only, so that nobody can
// write, rename or delete it while it is held. On Linux it holds a read lease where the file system and the
// service's rights allow one: writers then wait until it is closed.
class ProgramFile {
 public:
  ProgramFile(OwnedFile file, bool writers_held_off) noexcept
      : file_(std::move(file)), writers_held_off_(writers_held_off) {}

  // Reads up to buffer.size() bytes at the current position. 0 means the end of the data.
  Result<std::size_t, OsError> read(std::span<std::byte> buffer) noexcept;

  const OwnedFile& native() const noexcept { return file_; }
  // Whether writers are kept off the file while it is held (Windows: always; Linux: when the lease was taken).
  bool writers_held_off() const noexcept { return writers_held_off_; }

 private:
  OwnedFile file_;
  bool writers_held_off_;
};

// Opens the file named by path (UTF-8, taken as it is; relative to the current directory) for reading.
// A path holding NUL fails, and so does a file that another process has open for writing where the
// platform can tell (Windows: a sharing violation; Linux: where a lease can be taken).
Result<ProgramFile, OsError> open_program_file(std::string_view path) noexcept;

// The service's end of a launched program's standard-error pipe.
class PipeReader {
 public:
  explicit PipeReader(OwnedPipeEnd end) noexcept : end_(std::move(end)) {}

  // Blocks until some bytes arrive (at most buffer.size()) or the stream ends. 0 means the end of the
  // stream: every holder of the write end, in any process, has closed it. After a short read the POSIX
  // implementation pauses briefly before returning, so that a fast writer's next bytes gather meanwhile.
  Result<std::size_t, OsError> read(std::span<char> buffer) noexcept;

 private:
  OwnedPipeEnd end_;
};

enum class WaitOutcome { Exited, TimedOut, Failed };

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::Failed;
  // The exit code when the process has exited. On POSIX a program ended by a signal reports 128 + the
  // signal number, as shells do.
  std::int64_t exit_code = 0;
};

// A launched process. Dropping it releases the service's handles without ending the process.
class Process {
 public:
  explicit Process(OwnedProcess native) noexcept : native_(std::move(native)) {}

  // Ends the process: TerminateProcess with exit code 1 on Windows, SIGKILL on POSIX (where a killed
  // program cannot be given an exit code of its own). A failure, such as a process that has already ended,
  // is not reported.
  void terminate() noexcept;

  // Waits at most `limit` for the process to end and reads its exit code. On POSIX this reaps the child.
  // After an Exited result, further waits return the same result.
  WaitResult wait(std::chrono::milliseconds limit) noexcept;

 private:
  OwnedProcess native_;
  WaitResult exited_;
};

// The exit code that wait() reports for a process ended by terminate().
std::int64_t terminated_exit_code() noexcept;

// The OS error code that stands for "gave up waiting".
OsError timed_out_error() noexcept;

// The OS error code that stands for "out of memory".
OsError out_of_memory_error() noexcept;

struct LaunchCommand {
  // The path text of the request: the program's first argument (argv[0], or the first word of the
  // Windows command line).
  std::string_view path;
  // The program's one argument. Must not hold NUL.
  std::string_view arg;
  // The whole Windows command line, already encoded; POSIX passes path and arg as they are instead.
  std::string_view command_line;
};

struct LaunchedProcess {
  Process process;
  PipeReader standard_error;
};

// Creates a process from the open, verified file. The child gets the service's own standard input and
// output when they are valid (otherwise none on Windows, /dev/null on POSIX), a new pipe as its standard
// error, and no other handle or descriptor of the service. Inherits environment and current directory.
Result<LaunchedProcess, OsError> launch_process(const ProgramFile& file, const LaunchCommand& command) noexcept;

// Work for a detached OS thread. run() must not throw; the thread destroys the task after run() returns.
class DetachedTask {
 public:
  virtual ~DetachedTask() = default;
  virtual void run() noexcept = 0;
};

// Starts an OS thread that runs the task and ends on its own; nobody joins it. On failure the task is
// destroyed before returning.
Result<Done, OsError> start_detached_thread(std::unique_ptr<DetachedTask> task) noexcept;

}  // namespace varnu::platform
