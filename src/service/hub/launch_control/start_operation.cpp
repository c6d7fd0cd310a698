#include "service/hub/launch_control/start_operation.hpp"

#include "service/hub/launch_control/digest.hpp"
#include "service/hub/launch_control/launch_program.hpp"
#include "service/hub/platform/process.hpp"

namespace varnu {

std::string start_program(const StartParams& params) {
  // The file stays open from the first byte hashed until the process has been created from it, so another
  // file swapped in under the same path in the meantime can never be the one that runs.
  auto file = platform::open_program_file(params.path);
  const std::string digest = file ? digest_open_file(file.value()) : std::string();
  if (!file || !is_allowed_digest(digest)) return refusal_text(digest);
  return launch_program(params, file.value());
}

}  // namespace varnu
