#pragma once

#include <string>

#include "service/hub/helper_api/start_request/start_params.hpp"
#include "service/hub/platform/process.hpp"

namespace varnu {

// Launches the verified program from its open file, with params.arg as its one argument and its standard
// error captured into the LogBuffer. Stops the recorded program first. Returns the empty text on success;
// otherwise the failure text, which also becomes the newest LogBuffer entry.
std::string launch_program(const StartParams& params, const platform::ProgramFile& file);

}  // namespace varnu
