#pragma once

#include <string>

#include "service/hub/helper_api/start_request/start_params.hpp"

namespace varnu {

// The start operation: verifies the file at params.path by its SHA-256 digest and, when it is the allowed
// program, launches it with params.arg. Returns the reply text: empty on success, otherwise the refusal or
// the launch failure. Blocks the calling thread while hashing and while stopping the previous program.
std::string start_program(const StartParams& params);

}  // namespace varnu
