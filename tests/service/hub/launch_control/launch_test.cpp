// Starts through start_program with the real test child, whose digest is this test's AllowedDigest.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "service/hub/program_supervision/log_buffer.hpp"
#include "service/hub/program_supervision/program_slot.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu {
namespace {

using testing::contains_entry;
using testing::TemporaryDirectory;
using testing::test_child_path;
using testing::unique_tag;
using testing::wait_for_entries;
using testing::wait_for_entry;

// Returns the start's reply: empty when the program was verified and launched, otherwise the error
// or refusal text.
std::string start_child(const std::string& arg) { return start_program({test_child_path().string(), arg}); }

class Launch : public ::testing::Test {
 protected:
  // Every test here expects the child to pass verification, so a child whose digest differs from
  // AllowedDigest fails here and not as a refused start in the middle of a test.
  void SetUp() override { ASSERT_EQ(digest_file(test_child_path().string()), AllowedDigest); }
  // Stops any program still recorded, such as a child in a 60000 ms sleep, so it cannot hold a
  // lock or write lines during the next test.
  void TearDown() override { stop_program(); }
};

TEST_F(Launch, VerifiedStartRunsTheProgramAndCapturesItsStandardError) {
  const std::string tag = unique_tag("hello");
  EXPECT_EQ(start_child("err:" + tag), "");
  EXPECT_TRUE(wait_for_entry(tag));
}

// Verification goes by content, so a copy with a space in its name, in another folder, is accepted
// and runs.
TEST_F(Launch, CopyUnderAnotherNameAndFolderIsVerifiedAndLaunched) {
  const TemporaryDirectory directory;
  const auto copy = directory / "another name.program";
  std::filesystem::copy_file(test_child_path(), copy);
  const std::string tag = unique_tag("copy");
  EXPECT_EQ(start_program({copy.string(), "err:" + tag}), "");
  EXPECT_TRUE(wait_for_entry(tag));
}

TEST_F(Launch, RestartStopsTheOldProgramBeforeTheNewOneRuns) {
  const TemporaryDirectory directory;
  const std::string lock = (directory / "lock").string();
  const std::string tag = unique_tag("restart");
  // Both programs take the same lock file and then sleep, so the new one can only get the lock if
  // the old one is already gone.
  ASSERT_EQ(start_child("lock:" + lock + ";err:" + tag + "-old;sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag + "-old"));
  ASSERT_EQ(start_child("lock:" + lock + ";err:" + tag + "-new;sleep:60000"), "");
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag + "-new"); });
  ASSERT_TRUE(contains_entry(entries, tag + "-new"));
  // The new program got the lock: the old one had ended before it was created.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "lock-ok " + lock + "\n"), 2);
  EXPECT_FALSE(contains_entry(entries, "lock-busy " + lock));
  // The old program's lines stay, before the new ones.
  const auto old_line = std::find(entries.begin(), entries.end(), tag + "-old\n");
  const auto new_line = std::find(entries.begin(), entries.end(), tag + "-new\n");
  EXPECT_LT(old_line, new_line);
}

TEST_F(Launch, StartAfterTheProgramEndedByItselfLaunchesTheNewOne) {
  const std::string tag = unique_tag("ended");
  ASSERT_EQ(start_child("rawerr:" + tag + "-first"), "");
  ASSERT_TRUE(wait_for_entry(tag + "-first"));  // a line cut off by the end of the stream: the program has ended
  EXPECT_EQ(start_child("err:" + tag + "-second"), "");
  EXPECT_TRUE(wait_for_entry(tag + "-second"));
}

TEST_F(Launch, NulInTheArgumentFailsAfterStoppingTheRecordedProgram) {
  const std::string tag = unique_tag("before-nul");
  ASSERT_EQ(start_child("err:" + tag + ";sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag));
  // The explicit length of 7 keeps the embedded NUL in the string; the refusal text is both the
  // reply and the last log entry.
  EXPECT_EQ(start_child(std::string("err:x\0y", 7)), "nul byte found in provided data");
  const auto entries = copy_log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), "nul byte found in provided data\n");
  // NothingRecorded shows that the running program was stopped before the argument was rejected,
  // and nothing took its place.
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::NothingRecorded);
}

TEST_F(Launch, StandardOutputIsNotCaptured) {
  const std::string tag = unique_tag("streams");
  // Only the err: and rawerr: steps reach the log; the out: steps write to standard output.
  ASSERT_EQ(start_child("out:" + tag + "-stdout;err:" + tag + "-stderr;out:" + tag + "-stdout-2;rawerr:" + tag + "-end"),
            "");
  // The line cut off at the end of the stream is appended once the program has ended.
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag + "-end"); });
  EXPECT_TRUE(contains_entry(entries, tag + "-stderr"));
  EXPECT_TRUE(contains_entry(entries, tag + "-end"));
  EXPECT_FALSE(contains_entry(entries, tag + "-stdout"));
  EXPECT_FALSE(contains_entry(entries, tag + "-stdout-2"));
}

TEST_F(Launch, ArgumentArrivesAsExactlyOneUnchangedArgument) {
  // Quotes, backslashes, tabs, spaces and non-ASCII text are what a command line could alter; the
  // empty payload ends the argument right after the #.
  const std::vector<std::string> payloads = {
      "plain",
      "with spaces  and  more",
      "tab\there",
      "\"quoted\"",
      "say \"hi\" there",
      "back\\slash",
      "trailing backslash\\",
      "trailing backslashes\\\\",
      "\\\"escaped quote\\\\\" and \\\\\\\"",
      "C:\\Program Files\\",
      "ünïcödé ✓",
      "",
  };
  for (const auto& payload : payloads) {
    const std::string arg = "echoargs;#" + payload;
    SCOPED_TRACE("arg: [" + arg + "]");
    ASSERT_EQ(start_child(arg), "");
    const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, "argv[1]=" + arg); });
    ASSERT_TRUE(contains_entry(entries, "argv[1]=" + arg));
    const auto line = std::find(entries.begin(), entries.end(), "argv[1]=" + arg + "\n");
    ASSERT_NE(line, entries.begin());
    // The child writes argc just before argv[1], so the entry before the match must show two
    // arguments: the program path and this one.
    EXPECT_EQ(*(line - 1), "argc=2\n");
  }
}

TEST_F(Launch, EmptyArgumentArrivesAsOneEmptyArgument) {
  const std::string tag = unique_tag("before-empty");
  ASSERT_EQ(start_child("rawerr:" + tag), "");
  ASSERT_TRUE(wait_for_entry(tag));  // that program has ended: nothing of it comes after
  ASSERT_EQ(start_child(""), "");
  // Matching the newest entry exactly keeps an argv[1] line from an earlier test from satisfying
  // the wait.
  const auto entries = wait_for_entries([](const auto& e) { return !e.empty() && e.back() == "argv[1]=\n"; });
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[entries.size() - 2], "argc=2\n");
  EXPECT_EQ(entries.back(), "argv[1]=\n");
}

TEST_F(Launch, LineEndingsAndLongLinesThroughTheRealPipe) {
  const std::string tag = unique_tag("lines");
  // The escaped CR and LF in the rawerr step arrive as raw bytes, as the expected entries show;
  // bigline:20000 writes one line of 20000 x characters.
  ASSERT_EQ(start_child("err:" + tag + "-begin;bigline:20000;rawerr:a\\r\\nb\\r\\r\\nc\\rd\\n\\n" + tag + "-last\\r"), "");
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag + "-last\r"); });
  // Starting at the -begin line skips entries left in the log by earlier programs.
  const auto begin = std::find(entries.begin(), entries.end(), tag + "-begin\n");
  ASSERT_NE(begin, entries.end());
  // Each entry ends in LF after its terminator is removed: CR CR LF keeps one CR, a lone CR stays
  // inside the line, and the last line, cut off after its CR, keeps it.
  const std::vector<std::string> expected = {
      tag + "-begin\n", std::string(20000, 'x') + "\n", "a\n", "b\r\n", "c\rd\n", "\n", tag + "-last\r\n",
  };
  EXPECT_EQ(std::vector<std::string>(begin, entries.end()), expected);
}

TEST_F(Launch, InvalidUtf8EndsTheCaptureOfThatProgram) {
  const std::string tag = unique_tag("utf8");
  // One write, so the capture sees the lines together.
  ASSERT_EQ(start_child("rawerr:" + tag + "-1\\n" + tag + "-2\\nbad \\xc3\\x28 line\\n" + tag + "-3\\n" + tag +
                        "-4\\n;sleep:200;err:" + tag + "-5"),
            "");
  ASSERT_TRUE(wait_for_entry(tag + "-2"));
  // 500 ms outlasts the child's 200 ms sleep, so -5 would have arrived by now if the capture were
  // still running.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto entries = copy_log_entries();
  EXPECT_TRUE(contains_entry(entries, tag + "-1"));
  for (const auto& absent : {tag + "-3", tag + "-4", tag + "-5"}) {
    SCOPED_TRACE(absent);
    EXPECT_FALSE(contains_entry(entries, absent));
  }
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](const std::string& e) { return e.find("bad") != e.npos; }),
            0);
}

TEST_F(Launch, GrandchildHoldingThePipeKeepsTheCaptureGoing) {
  const std::string tag = unique_tag("family");
  // The grandchild sleeps 300 ms before it writes, while the child writes its own line at once.
  ASSERT_EQ(start_child("spawn:sleep:300\\x3berr:" + tag + "-grandchild;err:" + tag + "-child"), "");
  ASSERT_TRUE(wait_for_entry(tag + "-child"));
  // Stopping the program neither waits for the grandchild nor ends the capture it still writes to.
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::Ended);
  // The grandchild still holds the pipe's write end, so its line arrives after its parent was
  // stopped.
  EXPECT_TRUE(wait_for_entry(tag + "-grandchild"));
}

TEST_F(Launch, ConcurrentStartsNeverLeaveTwoProgramsRunning) {
  const TemporaryDirectory directory;
  for (int burst = 0; burst < 4; ++burst) {
    SCOPED_TRACE("burst " + std::to_string(burst));
    const std::string lock = (directory / ("lock-" + std::to_string(burst))).string();
    const std::string tag = unique_tag("concurrent");
    std::vector<std::string> replies(12);
    {
      // The jthreads live in this block, so leaving the block joins all twelve, and every reply is
      // written before the check below reads it.
      std::vector<std::jthread> starters;
      for (std::size_t i = 0; i < replies.size(); ++i) {
        starters.emplace_back([&, i] {
          // Every racing program takes this burst's lock and sleeps, so two of them alive at once
          // would log lock-busy.
          replies[i] = start_child("lock:" + lock + ";err:" + tag + "-" + std::to_string(i) + ";sleep:60000");
        });
      }
    }
    for (const auto& reply : replies) EXPECT_EQ(reply, "");
    // The one program left recorded comes up with the lock; none ever found it taken.
    const auto entries = wait_for_entries([&](const auto& e) {
      return std::any_of(e.begin(), e.end(), [&](const std::string& entry) { return entry.rfind(tag, 0) == 0; });
    });
    EXPECT_TRUE(contains_entry(entries, "lock-ok " + lock));
    EXPECT_FALSE(contains_entry(entries, "lock-busy " + lock));
    // One stop ends the single program left, and a second finds nothing, so the racing starts left
    // exactly one recorded.
    EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::Ended);
    EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::NothingRecorded);
  }
}

}  // namespace
}  // namespace varnu
