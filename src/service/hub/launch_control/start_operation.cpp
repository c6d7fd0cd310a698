#include "service/hub/launch_control/start_operation.hpp"

namespace varnu {

// Placeholder until verification and launch exist.
std::string start_program(const StartParams&) { return {}; }

}  // namespace varnu
