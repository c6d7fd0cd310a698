/*
 * Builds the logs reply by copying the buffered entries and joining them with LF.
 */
#include "service/hub/program_supervision/logs.hpp"


#include "service/hub/program_supervision/log_buffer.hpp"

namespace varnu {

std::string join_log_entries(const std::vector<std::string>& entries) {
  std::size_t size = 0;
  // Counts one separator per entry, one more than needed, so the joins never reallocate.
  for (const auto& entry : entries) size += entry.size() + 1;
  std::string joined;
  joined.reserve(size);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) joined.push_back('\n');
    joined += entries[i];
  }
  return joined;
}

std::string read_logs() { return join_log_entries(copy_log_entries()); }

}  // namespace varnu
