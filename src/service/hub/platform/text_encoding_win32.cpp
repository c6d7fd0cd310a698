/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page functions, each in two calls: one
 * measures the output, the other fills a string of exactly that size.
 */
#include <windows.h>

#include "service/hub/platform/text_encoding.hpp"

namespace varnu::platform {

std::wstring utf8_to_utf16(std::string_view text) {
  // Empty input returns early and skips both calls.
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // With an explicit input size the count includes no terminator, so the string holds exactly the
  // converted text.
  std::wstring result(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length);
  return result;
}

std::string utf16_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), length, nullptr,
                      nullptr);
  return result;
}

}  // namespace varnu::platform
