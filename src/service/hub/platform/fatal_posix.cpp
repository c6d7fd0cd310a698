#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "service/hub/platform/fatal.hpp"

namespace varnu::platform {

[[noreturn]] void fail_fast(std::string_view description) {
  std::string line(description);
  line.push_back('\n');
  // One write, unbuffered: nothing else of the process runs after this.
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace varnu::platform
