// Fuzzes the capture's line cutting with reads of fuzzed sizes: every line handed on is valid UTF-8 and holds
// no LF, and the lines are exactly the stream cut at its LFs (one CR before an LF dropped), up to the first
// line that is not valid UTF-8.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "service/hub/program_supervision/line_splitter.hpp"

namespace {

struct ReadCount {
  std::size_t count = 0;
  bool failed = false;
  explicit operator bool() const { return !failed; }
  std::size_t value() const { return count; }
};

// The lines a straightforward cut of the whole stream gives.
std::vector<std::string> expected_lines(const std::string& stream) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < stream.size()) {
    const std::size_t lf = stream.find('\n', start);
    std::string line = stream.substr(start, lf == std::string::npos ? std::string::npos : lf - start);
    if (!varnu::is_valid_utf8(line + (lf == std::string::npos ? "" : "\n"))) break;
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lf == std::string::npos) break;
    start = lf + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnu::fuzz::Cursor in(data, size);
  // The first bytes choose the read sizes, the rest is the stream.
  std::array<std::uint8_t, 8> sizes{};
  for (auto& read_size : sizes) read_size = static_cast<std::uint8_t>(in.byte() % 64 + 1);
  const std::string stream = in.rest();

  std::array<char, 64> buffer{};
  std::size_t offset = 0;
  std::size_t reads = 0;
  std::vector<std::string> lines;
  varnu::capture_lines(
      std::span<char>(buffer),
      [&](std::span<char> into) {
        const std::size_t count = std::min<std::size_t>({sizes[reads++ % sizes.size()], into.size(),
                                                         stream.size() - offset});
        std::memcpy(into.data(), stream.data() + offset, count);
        offset += count;
        return ReadCount{count};
      },
      [&](std::string line) {
        VARNU_FUZZ_CHECK(varnu::is_valid_utf8(line));
        VARNU_FUZZ_CHECK(line.find('\n') == std::string::npos);
        lines.push_back(std::move(line));
      });
  VARNU_FUZZ_CHECK(lines == expected_lines(stream));
  return 0;
}
