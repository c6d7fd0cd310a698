/*
 * Windows side of the host platform calls: standard error goes to a console as UTF-16, and
 * otherwise as the raw UTF-8 bytes to whatever file or pipe it is; the process ends through
 * ExitProcess.
 */
#include <windows.h>

#include <string>

#include "service/hub/platform/text_encoding.hpp"
#include "service/windows/host_platform.hpp"

namespace varnu::service {

void write_error_line(std::string_view utf8_line) {
  const HANDLE error_stream = GetStdHandle(STD_ERROR_HANDLE);
  if (error_stream == nullptr || error_stream == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  // GetConsoleMode succeeds only on a console handle, which picks the path.
  if (GetConsoleMode(error_stream, &mode)) {
    // A console shows UTF-16 correctly whatever its code page.
    const std::wstring text = platform::utf8_to_utf16(utf8_line);
    std::wstring_view rest(text);
    while (!rest.empty()) {
      DWORD written = 0;
      // Here written counts UTF-16 code units, below it counts bytes; a failure or a zero count
      // drops the rest.
      if (!WriteConsoleW(error_stream, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
          written == 0) {
        return;
      }
      rest.remove_prefix(written);
    }
    return;
  }
  while (!utf8_line.empty()) {
    DWORD written = 0;
    if (!WriteFile(error_stream, utf8_line.data(), static_cast<DWORD>(utf8_line.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    utf8_line.remove_prefix(written);
  }
}

void ensure_standard_streams() {}

[[noreturn]] void end_process(std::uint32_t exit_code) {
  ExitProcess(exit_code);
}

}  // namespace varnu::service
