#pragma once

#include <cstdint>

namespace varnu::service {

// The service-main function handed to the dispatcher: ignores its arguments, builds the runtime and runs the
// run sequence with the real manager and the Helper API as the serving step. Every failure is discarded.
void service_main(std::uint32_t argument_count, wchar_t** arguments);

}  // namespace varnu::service
