#pragma once

#include <optional>
#include <string>

namespace varnu {

inline constexpr const char* kTextContentType = "text/plain; charset=utf-8";
inline constexpr const char* kLogsContentType = "text/plain";

// A reply as the routes produce it; the HTTP layer adds the status line, Content-Length and Date.
struct Reply {
  unsigned status = 200;
  std::optional<std::string> content_type;
  std::string body;

  bool operator==(const Reply&) const = default;
};

// A route's text as its 200 reply.
inline Reply text_reply(std::string text) { return Reply{200, kTextContentType, std::move(text)}; }

}  // namespace varnu
