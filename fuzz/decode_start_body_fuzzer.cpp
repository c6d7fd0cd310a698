// Fuzzes the start body decoder: it must never read outside the body, recurse or throw, every failure must
// carry its position, and whatever it accepts must decode the same way when written back as plain JSON.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "service/hub/helper_api/start_request/start_body_decoder.hpp"
#include "support/json_text.hpp"

namespace {

using varnu::testing::json_string;

bool ends_with_position(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string::npos) return false;
  const std::size_t column = message.find(" column ", at);
  if (column == std::string::npos) return false;
  const std::string number = message.substr(column + 8);
  return !number.empty() && number.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  varnu::Result<varnu::StartParams, std::string> decoded = varnu::decode_start_body(body);
  if (!decoded) {
    VARNU_FUZZ_CHECK(ends_with_position(decoded.error()));
    return 0;
  }
  const varnu::StartParams& params = decoded.value();
  const std::string object = "{\"path\":" + json_string(params.path) + ",\"arg\":" + json_string(params.arg) + "}";
  varnu::Result<varnu::StartParams, std::string> again = varnu::decode_start_body(object);
  VARNU_FUZZ_CHECK(again && again.value() == params);
  const std::string array = "[" + json_string(params.path) + "," + json_string(params.arg) + "]";
  varnu::Result<varnu::StartParams, std::string> as_array = varnu::decode_start_body(array);
  VARNU_FUZZ_CHECK(as_array && as_array.value() == params);
  return 0;
}
