// The program that tests launch through the service. It gets exactly one argument: a list of commands
// separated by ';', each `name` or `name:value`. Values understand the escapes \\ \n \r \t and \xHH (so
// \x3b is a ';'). A command starting with '#' ends the list: the rest of the argument is ignored, so any
// text can follow it (for echoargs).
//
//   err:T        writes T and LF to standard error      rawerr:T   writes T to standard error, no LF
//   out:T        writes T and LF to standard output     echoargs   writes argc=N and argv[i]=... (i >= 1)
//   sleep:MS     sleeps MS milliseconds                 exit:N     exits at once with code N
//   ignoreterm   ignores polite termination requests    pid        writes pid=N
//   closeerr     closes standard error (later writes to it go nowhere)
//   checkfds     writes fds=none, or fds= and the descriptors/handles open beyond the standard three
//   flood:N      writes line-1 ... line-N               bigline:N  writes one line of N 'x'
//   lock:PATH    takes an exclusive lock on PATH and keeps it; writes "lock-ok PATH" or "lock-busy PATH"
//   stdlinks     (POSIX) writes fd0= and fd1= with what /proc/self/fd/0 and /1 link to
//   signals      (Linux) writes sigblk= and sigign= with the blocked and ignored signal masks (hex)
//   spawn:ARG    starts a copy of itself with argument ARG, sharing standard error; does not wait for it
//   spawnwatcher (Windows) spawns a copy that runs watch:<this pid>
//   watch:PID    (Windows) opens process PID, writes "watching PID", waits for it (at most two minutes) and
//                writes "exit-code=N" (or "watch-timeout"); so a terminated program's exit code can be seen
//   swap:DIR     (Windows) puts DIR\bad.exe and DIR\good.exe in turn in place of DIR\program.exe, by rename over
//                it, copy over it, or delete and copy, until DIR\stop exists (at most 30 seconds); creates
//                DIR\swapping when it begins and writes "swap rounds=N moved=N copied=N recreated=N failed=N"
//
// Unknown commands write "unknown command: ..." and exit with 99. Without exit, the code is 0. An empty
// argument, or none, works as echoargs, so that an empty argument can be seen arriving.
// On Windows the arguments are read as UTF-16 (wmain) and written as UTF-8.
// Built a second time with VARNU_TEST_CHILD_INTRUDER, it is a different program that only writes INTRUDER.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32
void write_all(DWORD which, std::string_view bytes) {
  const HANDLE handle = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD written = 0;
    if (!WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) return;
    bytes.remove_prefix(written);
  }
}
void write_err(std::string_view bytes) { write_all(STD_ERROR_HANDLE, bytes); }
void write_out(std::string_view bytes) { write_all(STD_OUTPUT_HANDLE, bytes); }
void close_standard_error() {
  CloseHandle(GetStdHandle(STD_ERROR_HANDLE));
  SetStdHandle(STD_ERROR_HANDLE, nullptr);
}
#else
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}
void write_err(std::string_view bytes) { write_all(2, bytes); }
void write_out(std::string_view bytes) { write_all(1, bytes); }
void close_standard_error() { close(2); }
#endif

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out.push_back(value[i]);
      continue;
    }
    const char next = value[++i];
    if (next == 'n') out.push_back('\n');
    else if (next == 'r') out.push_back('\r');
    else if (next == 't') out.push_back('\t');
    else if (next == 'x' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2])));
      i += 2;
    } else out.push_back(next);
  }
  return out;
}

std::string check_descriptors() {
  std::string open;
#ifdef _WIN32
  // Handle values are multiples of four; a process normally has a few handles of its own (the loader's),
  // so this lists what is open, and the test compares against handles it knows it created.
  for (std::uintptr_t value = 4; value < 4096; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    DWORD flags = 0;
    if (handle == GetStdHandle(STD_INPUT_HANDLE) || handle == GetStdHandle(STD_OUTPUT_HANDLE) ||
        handle == GetStdHandle(STD_ERROR_HANDLE)) {
      continue;
    }
    if (GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0) {
      open += (open.empty() ? "" : ",") + std::to_string(value);
    }
  }
#else
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return "fds=unknown";
  const int own = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == own) continue;
    open += (open.empty() ? "" : ",") + std::string(entry->d_name);
  }
  closedir(directory);
#endif
  return open.empty() ? "fds=none" : "fds=" + open;
}

std::string take_lock(const std::string& path) {
#ifdef _WIN32
  const std::wstring wide(path.begin(), path.end());
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
  return (file == INVALID_HANDLE_VALUE ? "lock-busy " : "lock-ok ") + path;  // kept open until the process ends
#else
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return "lock-error " + path;
  return (flock(fd, LOCK_EX | LOCK_NB) == 0 ? "lock-ok " : "lock-busy ") + path;  // kept open until the process ends
#endif
}

void spawn_copy(const std::string& arg) {
#ifdef _WIN32
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command_line = L"\"" + std::wstring(self) + L"\" \"" + std::wstring(arg.begin(), arg.end()) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION created{};
  if (CreateProcessW(self, command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &created)) {
    CloseHandle(created.hProcess);
    CloseHandle(created.hThread);
  } else {
    write_err("spawn failed\n");
  }
#else
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "test_child", arg.c_str(), static_cast<char*>(nullptr));
    _exit(98);
  }
  if (pid < 0) write_err("spawn failed\n");
#endif
}

#ifdef _WIN32
void watch_process(const std::string& pid_text) {
  const DWORD pid = static_cast<DWORD>(std::strtoul(pid_text.c_str(), nullptr, 10));
  const HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) {
    write_err("watch-failed " + pid_text + "\n");
    return;
  }
  write_err("watching " + pid_text + "\n");
  DWORD code = 0;
  if (WaitForSingleObject(process, 120000) == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code)) {
    write_err("exit-code=" + std::to_string(code) + "\n");
  } else {
    write_err("watch-timeout\n");
  }
  CloseHandle(process);
}
#else
void watch_process(const std::string&) { write_err("watch-unsupported\n"); }
#endif

#ifdef _WIN32
void swap_files(const std::string& directory) {
  const std::wstring dir(directory.begin(), directory.end());
  const std::wstring good = dir + L"\\good.exe";
  const std::wstring bad = dir + L"\\bad.exe";
  const std::wstring target = dir + L"\\program.exe";
  const std::wstring staged = dir + L"\\staged.exe";
  const std::wstring stop = dir + L"\\stop";
  const HANDLE begun = CreateFileW((dir + L"\\swapping").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (begun != INVALID_HANDLE_VALUE) CloseHandle(begun);
  const ULONGLONG deadline = GetTickCount64() + 30000;
  unsigned long rounds = 0, moved = 0, copied = 0, recreated = 0, failed = 0;
  while (GetFileAttributesW(stop.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount64() < deadline) {
    const std::wstring& source = rounds % 2 == 0 ? bad : good;
    bool done = false;
    switch ((rounds / 2) % 3) {
      case 0:
        done = CopyFileW(source.c_str(), staged.c_str(), FALSE) &&
               MoveFileExW(staged.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
        if (done) ++moved;
        break;
      case 1:
        done = CopyFileW(source.c_str(), target.c_str(), FALSE);
        if (done) ++copied;
        break;
      default:
        done = DeleteFileW(target.c_str()) && CopyFileW(source.c_str(), target.c_str(), TRUE);
        if (done) ++recreated;
        break;
    }
    if (!done) ++failed;
    ++rounds;
  }
  write_err("swap rounds=" + std::to_string(rounds) + " moved=" + std::to_string(moved) + " copied=" +
            std::to_string(copied) + " recreated=" + std::to_string(recreated) + " failed=" + std::to_string(failed) +
            "\n");
}
#else
void swap_files(const std::string&) { write_err("swap-unsupported\n"); }
#endif

std::string standard_stream_links() {
#ifdef _WIN32
  return "fd0=unknown\nfd1=unknown";
#else
  std::string text;
  for (const char* fd : {"0", "1"}) {
    char target[4096];
    const ssize_t length = readlink((std::string("/proc/self/fd/") + fd).c_str(), target, sizeof target);
    text += std::string(text.empty() ? "" : "\n") + "fd" + fd + "=" + (length < 0 ? "closed" : std::string(target, length));
  }
  return text;
#endif
}

std::string signal_masks() {
#ifdef _WIN32
  return "sigblk=unknown\nsigign=unknown";
#else
  std::string blocked = "unknown";
  std::string ignored = "unknown";
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status != nullptr) {
    char line[512];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      const std::string_view text(line);
      const auto value = [&] { return std::string(text.substr(8, text.find_first_of("\r\n") - 8)); };
      if (text.rfind("SigBlk:\t", 0) == 0) blocked = value();
      if (text.rfind("SigIgn:\t", 0) == 0) ignored = value();
    }
    std::fclose(status);
  }
  return "sigblk=" + blocked + "\nsigign=" + ignored;
#endif
}

void ignore_termination() {
#ifdef _WIN32
  SetConsoleCtrlHandler(nullptr, TRUE);
#else
  signal(SIGTERM, SIG_IGN);
  signal(SIGINT, SIG_IGN);
  signal(SIGHUP, SIG_IGN);
#endif
}

long process_id() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

}  // namespace

static int run_commands(int argc, char** argv) {
#ifdef VARNU_TEST_CHILD_INTRUDER
  write_err("INTRUDER\n");
  return 42;
#endif
  const std::string_view script = argc > 1 ? argv[1] : "";
  const auto echo_arguments = [&] {
    write_err("argc=" + std::to_string(argc) + "\n");
    for (int i = 1; i < argc; ++i) write_err("argv[" + std::to_string(i) + "]=" + argv[i] + "\n");
  };
  if (script.empty()) echo_arguments();
  std::size_t position = 0;
  while (position < script.size()) {
    if (script[position] == '#') break;
    std::size_t end = script.find(';', position);
    if (end == std::string_view::npos) end = script.size();
    const std::string_view command = script.substr(position, end - position);
    position = end + 1;
    const std::size_t colon = command.find(':');
    const std::string_view name = command.substr(0, colon);
    const std::string value = colon == std::string_view::npos ? std::string() : unescape(command.substr(colon + 1));

    if (name.empty()) continue;
    if (name == "err") write_err(value + "\n");
    else if (name == "rawerr") write_err(value);
    else if (name == "out") write_out(value + "\n");
    else if (name == "echoargs") echo_arguments();
    else if (name == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    else if (name == "exit") return std::atoi(value.c_str());
    else if (name == "ignoreterm") ignore_termination();
    else if (name == "closeerr") close_standard_error();
    else if (name == "pid") write_err("pid=" + std::to_string(process_id()) + "\n");
    else if (name == "checkfds") write_err(check_descriptors() + "\n");
    else if (name == "flood") {
      const long count = std::atol(value.c_str());
      for (long i = 1; i <= count; ++i) write_err("line-" + std::to_string(i) + "\n");
    } else if (name == "bigline") write_err(std::string(static_cast<std::size_t>(std::atol(value.c_str())), 'x') + "\n");
    else if (name == "lock") write_err(take_lock(value) + "\n");
    else if (name == "spawn") spawn_copy(value);
    else if (name == "spawnwatcher") spawn_copy("watch:" + std::to_string(process_id()));
    else if (name == "watch") watch_process(value);
    else if (name == "swap") swap_files(value);
    else if (name == "stdlinks") write_err(standard_stream_links() + "\n");
    else if (name == "signals") write_err(signal_masks() + "\n");
    else {
      write_err("unknown command: " + std::string(command) + "\n");
      return 99;
    }
  }
  return 0;
}

#ifdef _WIN32
// The C runtime's wide argv, so that any argument arrives whatever the ANSI code page.
int wmain(int argc, wchar_t** wide_argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    // The size counts the terminating NUL, which the string keeps beyond its end.
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string text(size > 1 ? static_cast<std::size_t>(size - 1) : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, wide_argv[i], -1, text.data(), size, nullptr, nullptr);
    arguments.push_back(std::move(text));
  }
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  return run_commands(argc, argv.data());
}
#else
int main(int argc, char** argv) { return run_commands(argc, argv); }
#endif
