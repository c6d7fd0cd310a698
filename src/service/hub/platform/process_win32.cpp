// Win32 implementation of the process seam.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <new>
#include <string>

#include "service/hub/platform/process.hpp"
#include "service/hub/platform/text_encoding.hpp"

namespace varnu::platform {

void NullHandleTraits::close(Win32Handle handle) noexcept { ::CloseHandle(handle); }
void FileHandleTraits::close(Win32Handle handle) noexcept { ::CloseHandle(handle); }

namespace {

OsError last_error() { return static_cast<OsError>(::GetLastError()); }

// Codes with which reads report that the writer is gone or the data is over.
bool is_end_of_data(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_HANDLE_EOF;
}

DWORD clamp_read_size(std::size_t size) { return static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30)); }

// An inheritable copy of the service's own standard input or output, or no handle when the service has none.
Result<unique_handle, OsError> inheritable_standard_handle(DWORD which) {
  const HANDLE own = ::GetStdHandle(which);
  if (own == nullptr || own == INVALID_HANDLE_VALUE) return unique_handle();
  HANDLE copy = nullptr;
  if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    return failure(last_error());
  }
  return unique_handle(copy);
}

struct StandardErrorPipe {
  unique_hfile read_end;   // overlapped, not inheritable
  unique_hfile write_end;  // inheritable
};

// Anonymous pipes cannot be read with overlapped I/O, so the pipe is a named pipe with a name of its own:
// one instance only, local clients only, created by this process.
Result<StandardErrorPipe, OsError> create_standard_error_pipe() {
  static std::atomic<unsigned long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\varnu-capture-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++serial) + L"-" + std::to_wstring(::GetTickCount64());
  StandardErrorPipe pipe;
  pipe.read_end.reset(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, nullptr));
  if (!pipe.read_end) return failure(last_error());
  SECURITY_ATTRIBUTES inheritable{};
  inheritable.nLength = sizeof inheritable;
  inheritable.bInheritHandle = TRUE;
  pipe.write_end.reset(::CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, &inheritable,
                                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!pipe.write_end) return failure(last_error());
  return pipe;
}

// The path that the open handle resolves to, so the process is created from the file that was hashed.
Result<std::wstring, OsError> final_path_of(HANDLE file) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD length = ::GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                                     FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return failure(last_error());
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length);  // too small: length is the size needed, terminating NUL included
  }
  return failure(OsError{ERROR_INSUFFICIENT_BUFFER});
}

// A PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the child inherits the listed handles and no other inheritable
// handle of the service. The handle array must outlive the list.
class InheritedHandleList {
 public:
  InheritedHandleList() = default;
  InheritedHandleList(const InheritedHandleList&) = delete;
  InheritedHandleList& operator=(const InheritedHandleList&) = delete;
  ~InheritedHandleList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }

  Result<Done, OsError> build(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return failure(last_error());
    list_ = list;
    if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, count * sizeof(HANDLE),
                                     nullptr, nullptr)) {
      return failure(last_error());
    }
    return Done{};
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

Result<LaunchedProcess, OsError> launch(const ProgramFile& file, const LaunchCommand& command) {
  if (command.arg.find('\0') != std::string_view::npos) return failure(OsError{ERROR_INVALID_PARAMETER});
  // The path is the command line's first word, in double quotes. A quote inside it would end that word early
  // and hand the program arguments the client wrote into the path. No file name holds one, but a path can
  // still open a file with a quote in a part that a later ".." removes.
  if (command.path.find('"') != std::string_view::npos) return failure(OsError{ERROR_INVALID_NAME});

  auto application = final_path_of(file.native().get());
  if (!application) return failure(application.error());
  std::wstring command_line = utf8_to_utf16(command.command_line);

  auto input = inheritable_standard_handle(STD_INPUT_HANDLE);
  if (!input) return failure(input.error());
  auto output = inheritable_standard_handle(STD_OUTPUT_HANDLE);
  if (!output) return failure(output.error());
  auto pipe = create_standard_error_pipe();
  if (!pipe) return failure(pipe.error());

  // Null handles cannot be listed; the pipe's write end is always there.
  std::array<HANDLE, 3> inherited{};
  std::size_t inherited_count = 0;
  inherited[inherited_count++] = pipe.value().write_end.get();
  if (input.value()) inherited[inherited_count++] = input.value().get();
  if (output.value()) inherited[inherited_count++] = output.value().get();
  InheritedHandleList handle_list;
  if (auto built = handle_list.build(inherited.data(), inherited_count); !built) return failure(built.error());

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.value().get();
  startup.StartupInfo.hStdOutput = output.value().get();
  startup.StartupInfo.hStdError = pipe.value().write_end.get();
  startup.lpAttributeList = handle_list.get();

  PROCESS_INFORMATION created{};
  // EXTENDED_STARTUPINFO_PRESENT only carries the handle list; no console, window or group flags.
  if (!::CreateProcessW(application.value().c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &created)) {
    return failure(last_error());
  }
  // The service's copies of the write end and the standard handles close when this returns, so the read
  // end sees the end of the stream once the program and whatever inherited from it have closed theirs.
  return LaunchedProcess{Process(OwnedProcess{unique_handle(created.hProcess), unique_handle(created.hThread)}),
                         PipeReader(std::move(pipe.value().read_end))};
}

struct PendingRead {
  OVERLAPPED overlapped{};  // first member: the completion routine gets its address back
  DWORD error = 0;
  DWORD bytes = 0;
  bool done = false;
};

VOID CALLBACK read_completed(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
  auto* pending = reinterpret_cast<PendingRead*>(overlapped);
  pending->error = error;
  pending->bytes = bytes;
  pending->done = true;
}

DWORD WINAPI run_detached(LPVOID raw_task) {
  std::unique_ptr<DetachedTask> task(static_cast<DetachedTask*>(raw_task));
  task->run();
  return 0;
}

}  // namespace

Result<std::size_t, OsError> ProgramFile::read(std::span<std::byte> buffer) noexcept {
  DWORD count = 0;
  if (!::ReadFile(file_.get(), buffer.data(), clamp_read_size(buffer.size()), &count, nullptr)) {
    const DWORD error = ::GetLastError();
    if (is_end_of_data(error)) return std::size_t{0};
    return failure(static_cast<OsError>(error));
  }
  return static_cast<std::size_t>(count);
}

Result<ProgramFile, OsError> open_program_file(std::string_view path) noexcept {
  if (path.find('\0') != std::string_view::npos) return failure(OsError{ERROR_INVALID_NAME});
  try {
    const std::wstring wide = utf8_to_utf16(path);
    // Read sharing only: while the service holds the file, nobody can change its content or its name, so
    // the file that is hashed is the file that is launched. The path is the client's: should it name a pipe,
    // its server may learn who opened it but may not act as the service.
    const HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (file == INVALID_HANDLE_VALUE) return failure(last_error());
    return ProgramFile(unique_hfile(file), true);
  } catch (const std::bad_alloc&) {
    return failure(OsError{ERROR_NOT_ENOUGH_MEMORY});
  }
}

Result<std::size_t, OsError> PipeReader::read(std::span<char> buffer) noexcept {
  PendingRead pending;
  if (!::ReadFileEx(end_.get(), buffer.data(), clamp_read_size(buffer.size()), &pending.overlapped, read_completed)) {
    const DWORD error = ::GetLastError();
    if (is_end_of_data(error)) return std::size_t{0};
    return failure(static_cast<OsError>(error));
  }
  // The completion routine runs during an alertable wait of this thread.
  while (!pending.done) ::SleepEx(INFINITE, TRUE);
  if (pending.error != 0) {
    if (is_end_of_data(pending.error)) return std::size_t{0};
    return failure(static_cast<OsError>(pending.error));
  }
  return static_cast<std::size_t>(pending.bytes);
}

void Process::terminate() noexcept {
  if (native_.process) ::TerminateProcess(native_.process.get(), 1);
}

WaitResult Process::wait(std::chrono::milliseconds limit) noexcept {
  if (!native_.process) return exited_;
  const auto milliseconds = std::clamp<std::chrono::milliseconds::rep>(limit.count(), 0, INFINITE - 1);
  const DWORD waited = ::WaitForSingleObject(native_.process.get(), static_cast<DWORD>(milliseconds));
  if (waited == WAIT_TIMEOUT) return {WaitOutcome::TimedOut, 0};
  if (waited != WAIT_OBJECT_0) return {WaitOutcome::Failed, 0};
  DWORD code = 0;
  if (!::GetExitCodeProcess(native_.process.get(), &code)) return {WaitOutcome::Failed, 0};
  return {WaitOutcome::Exited, static_cast<std::int64_t>(code)};
}

std::int64_t terminated_exit_code() noexcept { return 1; }

OsError timed_out_error() noexcept { return OsError{ERROR_TIMEOUT}; }

OsError out_of_memory_error() noexcept { return OsError{ERROR_NOT_ENOUGH_MEMORY}; }

Result<LaunchedProcess, OsError> launch_process(const ProgramFile& file, const LaunchCommand& command) noexcept {
  try {
    return launch(file, command);
  } catch (const std::bad_alloc&) {
    return failure(OsError{ERROR_NOT_ENOUGH_MEMORY});
  }
}

Result<Done, OsError> start_detached_thread(std::unique_ptr<DetachedTask> task) noexcept {
  // The thread's handle is released at once: nobody waits for or joins a detached thread.
  const unique_handle thread(::CreateThread(nullptr, 0, run_detached, task.get(), 0, nullptr));
  if (!thread) return failure(last_error());
  task.release();  // now owned by the thread
  return Done{};
}

}  // namespace varnu::platform
