#pragma once

#include <chrono>
#include <string>

namespace varnu {

// The IMF-fixdate form of the Date header, e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string format_http_date(std::chrono::system_clock::time_point time);

// The Date header for now; formatted at most once a second per thread.
const std::string& current_http_date();

}  // namespace varnu
