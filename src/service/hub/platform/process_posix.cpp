// POSIX implementation of the process seam (Linux: relies on close_range and execveat through fexecve).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "service/hub/platform/caught_signals_posix.hpp"
#include "service/hub/platform/process.hpp"

extern char** environ;

namespace varnu::platform {

// EINTR is not retried: Linux releases the descriptor even then.
void FdTraits::close(int fd) noexcept { ::close(fd); }

void ChildPidTraits::close(int pid) noexcept { ::waitpid(pid, nullptr, WNOHANG); }

namespace {

// Keeps descriptors that the child is given off 0, 1 and 2, so that placing the child's standard streams can
// never overwrite one that is still needed, and so that none of them passes for a standard stream of the
// service. The copy is close-on-exec like the original.
Result<unique_fd, OsError> above_standard_streams(unique_fd fd) {
  if (fd.get() > 2) return fd;
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return failure(OsError{errno});
  return unique_fd(moved);
}

Result<std::size_t, OsError> read_retrying(int fd, void* buffer, std::size_t size) noexcept {
  for (;;) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno != EINTR) return failure(OsError{errno});
  }
}

std::int64_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 0;
}

bool is_valid_descriptor(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Everything the child needs between vfork and exec, prepared beforehand so the child only makes
// async-signal-safe calls and allocates nothing.
struct ChildSetup {
  int standard_input;
  int standard_output;
  int standard_error;
  int program;
  int descriptor_limit;
  char* const* argv;
  const sigset_t* signal_mask;
  volatile int* exec_error;
};

// Places `from` as the child's standard stream `to`. A descriptor that already is the stream stays, but
// must survive exec.
bool place_standard_stream(int from, int to) {
  if (from == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(from, to) == to;
}

void set_default_action(int signal_number) noexcept {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  ::sigaction(signal_number, &default_action, nullptr);
}

// The signals this process has handlers for, from its own status file: an open and a read or two, where asking
// for each signal's action takes 64 system calls. Nothing when /proc cannot be read.
std::optional<std::uint64_t> read_caught_signals() noexcept {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  char text[4096];
  std::size_t size = 0;
  std::optional<std::uint64_t> caught;
  // Procfs gives the whole file to the first read; reading on is only for a line that is not complete yet.
  while (!caught && size < sizeof text) {
    const auto count = read_retrying(fd, text + size, sizeof text - size);
    if (!count || count.value() == 0) break;
    size += count.value();
    caught = caught_signals_in_status(std::string_view(text, size));
  }
  ::close(fd);
  return caught;
}

// A signal handler of the service must not run in the vfork child, which shares its memory, nor be waited for
// by the new program: handled signals go back to their default action. Ignored ones stay ignored, as across
// any exec, except SIGPIPE: a program expects to end when it writes to a pipe nobody reads.
void reset_signal_actions() noexcept {
  if (const auto caught = read_caught_signals()) {
    for (int signal_number = 1; signal_number <= 64 && signal_number < NSIG; ++signal_number) {
      if ((*caught >> (signal_number - 1)) & 1u) set_default_action(signal_number);
    }
    set_default_action(SIGPIPE);
    return;
  }
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    struct sigaction current;
    if (::sigaction(signal_number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL) continue;
    if (current.sa_handler == SIG_IGN && signal_number != SIGPIPE) continue;
    set_default_action(signal_number);
  }
}

// Runs in the vfork child, on the parent's memory: it must not return, allocate or touch shared state other
// than the error slot.
[[noreturn]] __attribute__((noinline)) void run_child(const ChildSetup& setup) {
  reset_signal_actions();

  int error = 0;
  if (!place_standard_stream(setup.standard_input, 0) || !place_standard_stream(setup.standard_output, 1) ||
      !place_standard_stream(setup.standard_error, 2)) {
    error = errno;
  }

  // Other threads of the service may create descriptors without close-on-exec at any moment, so everything
  // above the standard three is marked close-on-exec here, in the child, at the last moment. The program
  // file is among them: execveat uses it and exec then closes it.
  if (error == 0 && ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    // Kernels before 5.11: close them one by one, keeping the program file for the exec.
    for (int fd = 3; fd < setup.descriptor_limit; ++fd) {
      if (fd != setup.program) ::close(fd);
    }
  }

  if (error == 0) {
    // The new program starts with no signal blocked, whatever the launching thread blocks (the service
    // host blocks its stop signals on every thread).
    ::pthread_sigmask(SIG_SETMASK, setup.signal_mask, nullptr);
    // fexecve runs the already opened, hashed file (execveat with AT_EMPTY_PATH), never a path lookup.
    ::fexecve(setup.program, setup.argv, environ);
    error = errno;
  }
  *setup.exec_error = error;
  ::_exit(127);
}

__attribute__((noinline)) pid_t spawn_child(const ChildSetup& setup) {
  const pid_t pid = ::vfork();
  if (pid == 0) run_child(setup);
  return pid;
}

int descriptor_limit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// How long a read of a program's standard error that came back short waits before it returns.
constexpr std::chrono::microseconds kShortReadPause{20};

void pause_for(std::chrono::nanoseconds duration) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  struct timespec request {};
  request.tv_sec = static_cast<time_t>(seconds.count());
  request.tv_nsec = static_cast<long>((duration - seconds).count());
  ::nanosleep(&request, nullptr);
}

Result<LaunchedProcess, OsError> launch(const ProgramFile& file, const LaunchCommand& command) {
  if (command.path.find('\0') != std::string_view::npos || command.arg.find('\0') != std::string_view::npos) {
    return failure(OsError{EINVAL});
  }
  std::string path(command.path);
  std::string arg(command.arg);
  char* const argv[] = {path.data(), arg.data(), nullptr};

  // Looked at before anything is opened here, so that a new descriptor landing on a closed 0 or 1 is not
  // taken for the service's own stream.
  const bool input_valid = is_valid_descriptor(0);
  const bool output_valid = is_valid_descriptor(1);

  unique_fd null_device;
  if (!input_valid || !output_valid) {
    const int fd = ::open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failure(OsError{errno});
    auto moved = above_standard_streams(unique_fd(fd));
    if (!moved) return failure(moved.error());
    null_device = std::move(moved.value());
  }

  // Both ends close-on-exec: the service's read end must reach no program, and the write end reaches the
  // child only as its descriptor 2.
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failure(OsError{errno});
  unique_fd read_end(ends[0]);
  unique_fd write_end(ends[1]);
  auto read_moved = above_standard_streams(std::move(read_end));
  if (!read_moved) return failure(read_moved.error());
  auto write_moved = above_standard_streams(std::move(write_end));
  if (!write_moved) return failure(write_moved.error());

  // A writer that tried to open the file while it was held is waiting for the lease, which shows as no longer
  // held; had it waited past the kernel's limit, it may have written. Either way the file is no longer known
  // to be what was hashed.
  if (file.writers_held_off() && ::fcntl(file.native().get(), F_GETLEASE) != F_RDLCK) {
    return failure(OsError{ETXTBSY});
  }

  // No signal may reach the vfork child before it has reset the handlers: it runs on this thread's memory.
  sigset_t all_signals;
  sigset_t original_mask;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &original_mask);

  volatile int exec_error = 0;
  const ChildSetup setup{
      input_valid ? 0 : null_device.get(),
      output_valid ? 1 : null_device.get(),
      write_moved.value().get(),
      file.native().get(),
      descriptor_limit(),
      argv,
      &no_signals,
      &exec_error,
  };
  const pid_t pid = spawn_child(setup);
  const int spawn_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &original_mask, nullptr);

  if (pid < 0) return failure(OsError{spawn_error});
  unique_child_pid child(pid);
  if (exec_error != 0) {
    // The child has already exited; reap it so it leaves no zombie behind.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.release();
    return failure(OsError{exec_error});
  }
  // The service's copies of the write end and /dev/null close here, so the read end sees the end of the
  // stream once the program and whatever inherited from it have closed theirs.
  return LaunchedProcess{Process(OwnedProcess{std::move(child)}), PipeReader(std::move(read_moved.value()))};
}

void on_lease_break(int) {}

// Told of a lease break by SIGIO, whose default action would end the service: a handler that does nothing.
// The lease needs no answer: it is let go when the file closes after the launch.
bool handle_lease_breaks() noexcept {
  struct sigaction action {};
  action.sa_handler = on_lease_break;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGIO, &action, nullptr) == 0;
}

// Linux has no share modes. A read lease stands in for Windows' read-only sharing: while it is held, an open
// of the file for writing, or a truncate, waits until the holder closes the file (at most the kernel's
// lease-break time, 45 s by default). True when the lease was taken; ETXTBSY when the file is open for
// writing already. False where there can be no lease (a file system without leases, a file that is not
// regular, a file the service neither owns nor has CAP_LEASE for): the file is then only held open, which
// keeps another file swapped in under its path from running, but not a write to this one.
Result<bool, OsError> hold_off_writers(int fd) noexcept {
  static const bool handler_installed = handle_lease_breaks();
  if (!handler_installed) return false;
  if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return true;
  if (errno == EAGAIN) return failure(OsError{ETXTBSY});
  return false;
}

void* run_detached(void* raw_task) {
  std::unique_ptr<DetachedTask> task(static_cast<DetachedTask*>(raw_task));
  task->run();
  return nullptr;
}

}  // namespace

Result<std::size_t, OsError> ProgramFile::read(std::span<std::byte> buffer) noexcept {
  return read_retrying(file_.get(), buffer.data(), buffer.size());
}

Result<ProgramFile, OsError> open_program_file(std::string_view path) noexcept {
  if (path.find('\0') != std::string_view::npos) return failure(OsError{EINVAL});
  try {
    const std::string terminated(path);
    // O_NONBLOCK only for the open itself: a FIFO must not hold the request until some writer appears.
    const int fd = ::open(terminated.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return failure(OsError{errno});
    unique_fd file(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(OsError{errno});
    auto moved = above_standard_streams(std::move(file));
    if (!moved) return failure(moved.error());
    // A file being written could change between its hashing and its launch: refused, as Windows refuses
    // to share it.
    auto held_off = hold_off_writers(moved.value().get());
    if (!held_off) return failure(held_off.error());
    return ProgramFile(std::move(moved.value()), held_off.value());
  } catch (const std::bad_alloc&) {
    return failure(OsError{ENOMEM});
  }
}

Result<std::size_t, OsError> PipeReader::read(std::span<char> buffer) noexcept {
  auto count = read_retrying(end_.get(), buffer.data(), buffer.size());
  // A short read means the reader is keeping up, and would otherwise wait on the pipe again at once, so that
  // each line of a chatty program wakes it anew; every such wake-up is paid for by the writing program. A
  // brief pause lets the next lines gather first: far fewer wake-ups, for a fraction of a millisecond
  // more before a line reaches the log.
  if (count && count.value() > 0 && count.value() < buffer.size() / 2) pause_for(kShortReadPause);
  return count;
}

void Process::terminate() noexcept {
  // Only an unreaped child is signalled: its pid cannot have been reused.
  if (native_.pid) ::kill(native_.pid.get(), SIGKILL);
}

WaitResult Process::wait(std::chrono::milliseconds limit) noexcept {
  if (!native_.pid) return exited_;
  const pid_t pid = native_.pid.get();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::chrono::nanoseconds pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) {
      native_.pid.release();
      exited_ = {WaitOutcome::Exited, exit_code_of(status)};
      return exited_;
    }
    if (reaped < 0 && errno == EINTR) continue;
    if (reaped < 0) {
      // Not our child any more (reaped elsewhere): nothing left to wait for or to signal.
      native_.pid.release();
      exited_ = {WaitOutcome::Failed, 0};
      return exited_;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return {WaitOutcome::TimedOut, 0};
    pause_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min<std::chrono::nanoseconds>(pause * 2, std::chrono::milliseconds(50));
  }
}

std::int64_t terminated_exit_code() noexcept { return 128 + SIGKILL; }

OsError timed_out_error() noexcept { return ETIME; }

OsError out_of_memory_error() noexcept { return OsError{ENOMEM}; }

Result<LaunchedProcess, OsError> launch_process(const ProgramFile& file, const LaunchCommand& command) noexcept {
  try {
    return launch(file, command);
  } catch (const std::bad_alloc&) {
    return failure(OsError{ENOMEM});
  }
}

Result<Done, OsError> start_detached_thread(std::unique_ptr<DetachedTask> task) noexcept {
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error != 0) return failure(OsError{error});
  error = ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  if (error == 0) error = ::pthread_create(&thread, &attributes, run_detached, task.get());
  ::pthread_attr_destroy(&attributes);
  if (error != 0) return failure(OsError{error});
  task.release();  // now owned by the thread
  return Done{};
}

}  // namespace varnu::platform
