// scm_control: a Windows test tool that drives a service through the Service Control Manager, for the Wine
// tests (Wine's sc.exe has neither interrogate nor arbitrary control codes).
//
//   scm_control <service> query
//   scm_control <service> control <code> [--wait-exit <ms>]
//   scm_control <service> start [--wait-exit <ms>]
//   scm_control <service> wait-state <state> <timeout-ms>
//
// Prints key=value lines on standard output: call_error (0, or the GetLastError code of the failed call),
// state, controls_accepted, win32_exit_code, service_exit_code, pid; with --wait-exit also process_exit_code
// (the service process's own exit code, read through a process handle opened before the control is sent, so
// it survives the process's end), or process_exit=timeout.
// Exit code: 0 when every call succeeded and every wait ended in time, 1 otherwise, 2 on a usage error.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

struct Handle {
  SC_HANDLE value = nullptr;
  ~Handle() {
    if (value) CloseServiceHandle(value);
  }
};

bool query(SC_HANDLE service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed) != 0;
}

void print_status(const SERVICE_STATUS_PROCESS& s) {
  std::printf("state=%lu\ncontrols_accepted=%lu\nwin32_exit_code=%lu\nservice_exit_code=%lu\npid=%lu\n",
              s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwProcessId);
}

// Opens the service's process so that its exit code can be read after it ends; null when none runs.
HANDLE open_service_process(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  if (!query(service, status) || status.dwProcessId == 0) return nullptr;
  return OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, status.dwProcessId);
}

// Waits for the opened process to end and prints its exit code; false when it is still running at the deadline.
bool report_process_exit(HANDLE process, DWORD timeout_ms) {
  if (!process) {
    std::printf("process_exit=no_process\n");
    return false;
  }
  DWORD wait = WaitForSingleObject(process, timeout_ms);
  DWORD code = 0;
  bool ended = wait == WAIT_OBJECT_0 && GetExitCodeProcess(process, &code);
  if (ended)
    std::printf("process_exit_code=%lu\n", code);
  else
    std::printf("process_exit=timeout\n");
  CloseHandle(process);
  return ended;
}

int usage() {
  std::fprintf(stderr,
               "usage: scm_control <service> query | control <code> [--wait-exit <ms>] | start [--wait-exit <ms>] | "
               "wait-state <state> <timeout-ms>\n");
  return 2;
}

bool parse_ulong(const wchar_t* text, DWORD& out) {
  wchar_t* end = nullptr;
  unsigned long value = std::wcstoul(text, &end, 0);
  if (!*text || *end) return false;
  out = static_cast<DWORD>(value);
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return usage();
  const wchar_t* name = argv[1];
  const std::wstring command = argv[2];

  bool wait_exit = false;
  DWORD wait_exit_ms = 0;
  if (argc >= 5 && std::wstring(argv[argc - 2]) == L"--wait-exit") {
    if (!parse_ulong(argv[argc - 1], wait_exit_ms)) return usage();
    wait_exit = true;
    argc -= 2;
  }

  Handle manager{OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
  if (!manager.value) {
    std::printf("call_error=%lu\n", GetLastError());
    return 1;
  }
  Handle service{OpenServiceW(manager.value, name,
                              SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP | SERVICE_INTERROGATE |
                                  SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL)};
  if (!service.value) {
    std::printf("call_error=%lu\n", GetLastError());
    return 1;
  }

  bool ok = true;
  SERVICE_STATUS_PROCESS status{};
  if (command == L"query" && argc == 3) {
    ok = query(service.value, status);
    std::printf("call_error=%lu\n", ok ? 0UL : GetLastError());
  } else if (command == L"control" && argc == 4) {
    DWORD code = 0;
    if (!parse_ulong(argv[3], code)) return usage();
    HANDLE process = wait_exit ? open_service_process(service.value) : nullptr;
    SERVICE_STATUS reported{};
    ok = ControlService(service.value, code, &reported) != 0;
    std::printf("call_error=%lu\n", ok ? 0UL : GetLastError());
    if (wait_exit && !report_process_exit(process, wait_exit_ms)) ok = false;
    query(service.value, status);
  } else if (command == L"start" && argc == 3) {
    ok = StartServiceW(service.value, 0, nullptr) != 0;
    std::printf("call_error=%lu\n", ok ? 0UL : GetLastError());
    if (wait_exit && !report_process_exit(open_service_process(service.value), wait_exit_ms)) ok = false;
    query(service.value, status);
  } else if (command == L"wait-state" && argc == 5) {
    DWORD wanted = 0, timeout_ms = 0;
    if (!parse_ulong(argv[3], wanted) || !parse_ulong(argv[4], timeout_ms)) return usage();
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
      ok = query(service.value, status);
      if (ok && status.dwCurrentState == wanted) break;
      if (GetTickCount64() >= deadline) {
        ok = false;
        break;
      }
      Sleep(100);
    }
    std::printf("call_error=0\nwait=%s\n", ok ? "reached" : "timeout");
  } else {
    return usage();
  }
  print_status(status);
  std::fflush(stdout);
  return ok ? 0 : 1;
}
