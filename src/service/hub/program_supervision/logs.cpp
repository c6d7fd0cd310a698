#include "service/hub/program_supervision/logs.hpp"

namespace varnu {

// Placeholder until the log buffer exists.
std::string read_logs() { return {}; }

}  // namespace varnu
