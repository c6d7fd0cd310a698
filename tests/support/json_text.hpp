#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace varnu::testing {

// The text as a JSON string literal, for building start bodies in tests: quote and backslash escaped,
// control bytes as \u00XX, everything else (UTF-8 included) as it is.
inline std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace varnu::testing
