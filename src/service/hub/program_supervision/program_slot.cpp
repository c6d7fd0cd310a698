#include "service/hub/program_supervision/program_slot.hpp"

namespace varnu {

// Placeholder until the program slot exists.
std::string stop_program() { return {}; }

}  // namespace varnu
