#include "service/hub/platform/caught_signals_posix.hpp"

namespace varnu::platform {
namespace {

int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// string_view's searches come down to memchr and memcmp, which are async-signal-safe.
std::optional<std::uint64_t> caught_signals_in_status(std::string_view status) noexcept {
  constexpr std::string_view kField = "SigCgt:";
  std::size_t at = status.substr(0, kField.size()) == kField ? 0 : status.find("\nSigCgt:");
  if (at == std::string_view::npos) return std::nullopt;
  at += status[at] == '\n' ? kField.size() + 1 : kField.size();
  while (at < status.size() && (status[at] == '\t' || status[at] == ' ')) ++at;

  std::uint64_t mask = 0;
  std::size_t digits = 0;
  for (; at < status.size() && status[at] != '\n'; ++at, ++digits) {
    const int value = hex_digit_value(status[at]);
    if (value < 0 || digits == 16) return std::nullopt;
    mask = (mask << 4) | static_cast<std::uint64_t>(value);
  }
  // A line cut off by the end of the text may have lost digits.
  if (digits == 0 || at == status.size()) return std::nullopt;
  return mask;
}

}  // namespace varnu::platform
