/*
 * Checks UTF-8 sequence by sequence and assembles stream bytes into lines: consume appends up to
 * the first LF and records whether one was found, and take_line hands the line over, validating it
 * before stripping the LF and one CR.
 */
#include "service/hub/program_supervision/line_splitter.hpp"

namespace varnu {

bool is_valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = p + bytes.size();
  while (p < end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80;  // allowed range of the second byte
    unsigned char high = 0xBF;
    // Leads C0 and C1 could only encode overlong two-byte forms, so two-byte leads start at C2.
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    }
    p += length;
  }
  return true;
}

std::size_t LineSplitter::consume(std::string_view unconsumed) {
  const void* lf = std::memchr(unconsumed.data(), '\n', unconsumed.size());
  const std::size_t taken =
      lf == nullptr ? unconsumed.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - unconsumed.data()) + 1;
  line_.append(unconsumed.data(), taken);
  complete_ = lf != nullptr;
  return taken;
}

std::optional<std::string> LineSplitter::take_line() {
  std::string line = std::move(line_);
  // Clearing after the move leaves line_ empty, since a moved-from string's contents are
  // unspecified.
  line_.clear();
  const bool ended_by_lf = std::exchange(complete_, false);
  if (!is_valid_utf8(line)) return std::nullopt;
  if (ended_by_lf && !line.empty() && line.back() == '\n') {
    line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return line;
}

}  // namespace varnu
