/*
 * Windows versions of the message and last-error functions: the message comes from FormatMessageW
 * as UTF-16, has trailing white space trimmed and is converted to UTF-8.
 */
#include <windows.h>

#include "service/hub/platform/system_error.hpp"
#include "service/hub/platform/text_encoding.hpp"

namespace varnu::platform {

std::string system_message(std::int32_t code) {
  wchar_t buffer[2048];
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                      static_cast<DWORD>(code), 0, buffer, 2048, nullptr);
  if (length == 0) {
    // Read at once, before another call can overwrite the failure's code.
    const DWORD format_error = GetLastError();
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " + std::to_string(format_error) +
           ")";
  }
  std::wstring_view message(buffer, length);
  // Trimmed while still UTF-16, so one pass suffices: "Access is denied.\r\n" becomes "Access is
  // denied.".
  while (!message.empty() && (message.back() == L' ' || message.back() == L'\t' || message.back() == L'\r' ||
                              message.back() == L'\n')) {
    message.remove_suffix(1);
  }
  return utf16_to_utf8(message);
}

std::int32_t last_error_code() { return static_cast<std::int32_t>(GetLastError()); }

}  // namespace varnu::platform
