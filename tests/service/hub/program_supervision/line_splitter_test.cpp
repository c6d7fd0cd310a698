/*
 * Tests capture_lines and is_valid_utf8. capture_lines reads through a callback into a buffer of
 * CAPTURE_READ_SIZE bytes and hands each finished line, terminator removed, to a sink.
 * ScriptedStream feeds fixed bytes in reads of a chosen size, can fail at a set offset, and
 * records how many reads were made and the largest buffer offered. This lets each rule be checked
 * at every read boundary: LF ends a line, CR LF is one terminator, a lone CR stays, and invalid
 * UTF-8 or a read error ends the capture.
 */
#include "service/hub/program_supervision/line_splitter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "service/common/result.hpp"
#include "service/hub/program_supervision/capture.hpp"

namespace varnu {
namespace {

// A stream handed out in reads of at most `chunk` bytes (and at most the buffer), optionally failing after
// `fail_after` bytes.
class ScriptedStream {
 public:
  explicit ScriptedStream(std::string bytes, std::size_t chunk = CAPTURE_READ_SIZE,
                          std::size_t fail_after = std::string::npos)
      : bytes_(std::move(bytes)), chunk_(chunk), fail_after_(fail_after) {}

  // At the end of the bytes this returns 0; once position_ reaches fail_after_, it returns error 5
  // in place of that 0.
  Result<std::size_t, int> read(std::span<char> buffer) {
    ++reads_;
    largest_request_ = std::max(largest_request_, buffer.size());
    if (position_ >= fail_after_) return failure(5);
    // Example: a buffer of 8192, a chunk of 1 << 20 and 30001 bytes at position 0 give 8192; with
    // the default fail_after_ of npos the last term never limits.
    const std::size_t limit = std::min({buffer.size(), chunk_, bytes_.size() - position_, fail_after_ - position_});
    std::copy_n(bytes_.data() + position_, limit, buffer.data());
    position_ += limit;
    return limit;
  }

  std::size_t reads() const { return reads_; }
  std::size_t largest_request() const { return largest_request_; }

 private:
  std::string bytes_;
  std::size_t chunk_;
  std::size_t fail_after_;
  std::size_t position_ = 0;
  std::size_t reads_ = 0;
  std::size_t largest_request_ = 0;
};

std::vector<std::string> capture(ScriptedStream& stream) {
  std::vector<std::string> lines;
  std::array<char, CAPTURE_READ_SIZE> buffer;
  capture_lines(
      buffer, [&](std::span<char> into) { return stream.read(into); },
      [&](std::string line) { lines.push_back(std::move(line)); });
  return lines;
}

std::vector<std::string> capture(const std::string& bytes, std::size_t chunk = CAPTURE_READ_SIZE) {
  ScriptedStream stream(bytes, chunk);
  return capture(stream);
}

struct SplitCase {
  std::string name;
  std::string stream;
  std::vector<std::string> lines;  // as handed to append_log_line, terminator removed
};

// Every case runs with reads of 1, 2 and 3 bytes and of a whole buffer, so a terminator split
// across reads must give the same lines.
TEST(CaptureLines, LineRules) {
  const std::vector<SplitCase> cases = {
      {"nothing", "", {}},
      {"LF", "abc\n", {"abc"}},
      {"CR LF", "abc\r\n", {"abc"}},
      {"lone LF", "\n", {""}},
      {"lone CR LF", "\r\n", {""}},
      {"CR CR LF keeps one CR", "abc\r\r\n", {"abc\r"}},
      {"CR inside a line", "a\rb\n", {"a\rb"}},
      {"lone CR is no terminator", "abc\rdef\n", {"abc\rdef"}},
      {"last line without LF", "one\nabc", {"one", "abc"}},
      {"last line ending in CR keeps it", "abc\r", {"abc\r"}},
      {"several lines", "one\ntwo\r\n\nthree\n", {"one", "two", "", "three"}},
      {"empty lines", "\n\n\n", {"", "", ""}},
      {"tabs and spaces stay", " \tx \t\n", {" \tx \t"}},
      {"UTF-8 text", "h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80\n", {"h\xC3\xA9llo \xE2\x9C\x93 \xF0\x9F\x98\x80"}},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{3}, CAPTURE_READ_SIZE}) {
      SCOPED_TRACE(c.name + ", reads of " + std::to_string(chunk));
      EXPECT_EQ(capture(c.stream, chunk), c.lines);
    }
  }
}

TEST(CaptureLines, ReadsAtMostTheBufferOf8192Bytes) {
  // The stream would give up to 1 MiB per read, so a request of 8192 shows that the splitter asks
  // for no more than its buffer.
  ScriptedStream stream(std::string(30000, 'x') + "\n", 1 << 20);
  const auto lines = capture(stream);
  EXPECT_EQ(stream.largest_request(), 8192u);
  ASSERT_EQ(lines.size(), 1u);
}

TEST(CaptureLines, LineAcrossTheReadBoundaryIsOneEntry) {
  // The first read of 8192 bytes covers the 8190 a's, the LF and the b, so the next line is split
  // between two reads.
  const std::string first(8190, 'a');
  const std::string across = "bcdef";  // bytes 8190..8194 of the stream: the boundary is inside it
  ScriptedStream stream(first + "\n" + across + "\nend\n");
  EXPECT_EQ(capture(stream), (std::vector<std::string>{first, across, "end"}));

  // After the 5-byte head line, this 8292-byte line takes parts of at least two reads.
  const std::string spanning(8192 + 100, 'y');
  EXPECT_EQ(capture("head\n" + spanning + "\ntail\n"), (std::vector<std::string>{"head", spanning, "tail"}));
}

TEST(CaptureLines, LongLineIsOneEntry) {
  const std::string line(20000, 'z');
  EXPECT_EQ(capture(line + "\n"), std::vector<std::string>{line});
  EXPECT_EQ(capture(line), std::vector<std::string>{line});  // cut off by the end of the stream
}

TEST(CaptureLines, CrLfSplitAcrossReadsIsStillOneTerminator) {
  // The 8191 c's and the CR fill the first read exactly; the LF in the next read still ends the
  // line, and the CR is dropped.
  const std::string line(8191, 'c');
  EXPECT_EQ(capture(line + "\r\nnext\n"), (std::vector<std::string>{line, "next"}));
}

TEST(CaptureLines, InvalidUtf8EndsTheCapture) {
  // The bad line and every line after it are lost; in the second stream, a truncated sequence in
  // the unfinished last line drops that line too.
  EXPECT_EQ(capture("good 1\ngood 2\nbad \xFF line\ngood 3\ngood 4\n"), (std::vector<std::string>{"good 1", "good 2"}));
  EXPECT_EQ(capture("good\nbad at the end \xC3"), std::vector<std::string>{"good"});
}

TEST(CaptureLines, ReadErrorEndsTheCaptureAndDropsTheUnfinishedLine) {
  const std::string bytes = "one\ntwo\nunfinished";
  // Reads of 3 bytes reach the end, and the read after them fails instead of returning 0, so the
  // unfinished tail is never delivered.
  ScriptedStream stream(bytes, 3, bytes.size());
  EXPECT_EQ(capture(stream), (std::vector<std::string>{"one", "two"}));
}

TEST(CaptureLines, EndOfStreamStopsReading) {
  ScriptedStream stream("a\nb\n", 8192);
  capture(stream);
  // All 4 bytes arrive in the first read, and the 0 from the second stops the loop.
  EXPECT_EQ(stream.reads(), 2u);  // the data, then the end
}

struct Utf8Case {
  std::string name;
  std::string bytes;
  bool valid;
};

TEST(Utf8Check, AcceptsWellFormedAndRejectsMalformedSequences) {
  const std::vector<Utf8Case> cases = {
      {"empty", "", true},
      {"ASCII with controls", std::string("a\0\x7F\r\n", 5), true},
      {"two bytes", "\xC2\x80\xDF\xBF", true},
      {"three bytes", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes C0", "\xC0\x80", false},
      {"overlong two bytes C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x9F\xBF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF byte", "\xFF", false},
      {"truncated two", "\xC3", false},
      {"truncated three", "\xE2\x9C", false},
      {"truncated four", "\xF0\x9F\x98", false},
      {"bad continuation", "\xC3\x28", false},
      {"bad third byte", "\xE2\x9C\x28", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

}  // namespace
}  // namespace varnu
