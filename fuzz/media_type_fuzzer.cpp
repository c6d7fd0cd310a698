// Fuzzes the Content-Type check: no crash on any bytes, and letter case never changes the answer (type and
// subtype are compared without regard to case; parameters only need to be well formed).

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "service/hub/helper_api/start_request/media_type.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  const bool json = varnu::is_json_content_type(value);
  std::string lower = value;
  std::string upper = value;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  });
  VARNU_FUZZ_CHECK(varnu::is_json_content_type(lower) == json);
  VARNU_FUZZ_CHECK(varnu::is_json_content_type(upper) == json);
  // Only visible ASCII and TAB can make up a JSON media type.
  if (json) {
    VARNU_FUZZ_CHECK(std::all_of(value.begin(), value.end(), [](char c) {
      return c == '\t' || (c >= 0x20 && c < 0x7F);
    }));
  }
  return 0;
}
