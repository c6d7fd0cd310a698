#pragma once

// The platform-free part of the capture: cutting a byte stream into log lines.

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace varnu {

// True when the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes) noexcept;

// Assembles one line at a time from the bytes of successive reads.
class LineSplitter {
 public:
  // Moves bytes of `unconsumed` into the current line, up to and including the first LF. Returns how many
  // bytes were taken; afterwards line_complete() tells whether an LF ended the line.
  std::size_t consume(std::string_view unconsumed);

  bool line_complete() const noexcept { return complete_; }
  bool has_bytes() const noexcept { return !line_.empty(); }

  // Hands over the current line and starts a new one. An LF that ended it is removed, and then one CR
  // before it; a line cut off by the end of the stream keeps all of its bytes. Empty when the line is not
  // valid UTF-8, which ends the capture.
  std::optional<std::string> take_line();

 private:
  std::string line_;
  bool complete_ = false;
};

// The capture loop over one stream: `read(std::span<char>)` refills `buffer` and returns a Result-like value
// with a byte count (0 = end of stream) or an error; `emit(std::string)` receives each line. Ends at the end
// of the stream, at a read error (dropping the unfinished line) or at a line that is not valid UTF-8.
template <class Read, class Emit>
void capture_lines(std::span<char> buffer, Read&& read, Emit&& emit) {
  LineSplitter splitter;
  std::size_t next = 0;   // first unconsumed byte of the buffer
  std::size_t valid = 0;  // bytes of the buffer filled by the last read
  for (;;) {
    if (next < valid) {
      next += splitter.consume(std::string_view(buffer.data() + next, valid - next));
      if (!splitter.line_complete()) continue;
    } else {
      auto count = read(buffer);
      if (!count) return;
      next = 0;
      valid = count.value();
      if (valid != 0) continue;
      if (!splitter.has_bytes()) return;
      // The stream ended inside a line: that line is the last one.
      auto last = splitter.take_line();
      if (last) emit(std::move(*last));
      return;
    }
    auto line = splitter.take_line();
    if (!line) return;
    emit(std::move(*line));
  }
}

}  // namespace varnu
