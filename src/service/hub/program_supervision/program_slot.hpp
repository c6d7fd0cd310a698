#pragma once

#include <string>

namespace varnu {

// Terminates the recorded program (exit code 1), waits for it and empties the slot. Returns the reply text
// of a stop request, which is always empty.
std::string stop_program();

}  // namespace varnu
