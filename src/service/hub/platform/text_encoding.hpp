#pragma once

#include <string>
#include <string_view>

namespace varnu::platform {

// Conversions between UTF-8 and UTF-16 for the Windows wide-character functions. Invalid input is replaced
// by U+FFFD, so the conversions never fail.
std::wstring utf8_to_utf16(std::string_view text);
std::string utf16_to_utf8(std::wstring_view text);

}  // namespace varnu::platform
