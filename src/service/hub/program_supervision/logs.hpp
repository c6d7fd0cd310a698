#pragma once

#include <string>
#include <vector>

namespace varnu {

// The body of the logs reply: the captured entries, oldest first, joined with one LF between entries.
std::string read_logs();

// Joins entries with one LF between consecutive ones; since every entry already ends with LF, lines come
// out separated by an empty line. No entries give the empty text.
std::string join_log_entries(const std::vector<std::string>& entries);

}  // namespace varnu
