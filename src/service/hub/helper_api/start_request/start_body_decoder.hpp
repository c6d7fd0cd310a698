#pragma once

#include <string>
#include <string_view>

#include "service/common/result.hpp"
#include "service/hub/helper_api/start_request/start_params.hpp"

namespace varnu {

// Decodes a start request body: a JSON object with the string members "path" and "arg" (other members are
// skipped whatever they hold, nested to any depth) or a JSON array of exactly those two strings.
//
// On failure returns the reader message followed by " at line {line} column {column}"; clients match these
// texts byte for byte. Never reads outside `body` and uses no recursion, whatever the input.
Result<StartParams, std::string> decode_start_body(std::string_view body);

}  // namespace varnu
