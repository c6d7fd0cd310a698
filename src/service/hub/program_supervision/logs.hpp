#pragma once

#include <string>

namespace varnu {

// The body of the logs reply: the captured entries, oldest first, joined with one LF between entries.
std::string read_logs();

}  // namespace varnu
