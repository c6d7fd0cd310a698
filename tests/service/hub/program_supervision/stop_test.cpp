// Stopping launched programs, with the real test child (this test's AllowedDigest) over the platform seam.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/command_line.hpp"
#include "service/hub/launch_control/digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "service/hub/platform/process.hpp"
#include "service/hub/program_supervision/log_buffer.hpp"
#include "service/hub/program_supervision/logs.hpp"
#include "service/hub/program_supervision/program_slot.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu {
namespace {

using namespace std::chrono_literals;
using testing::contains_entry;
using testing::test_child_path;
using testing::unique_tag;
using testing::wait_for_entry;

std::string start_child(const std::string& arg) { return start_program({test_child_path().string(), arg}); }

class Stop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(digest_file(test_child_path().string()), AllowedDigest); }
  void TearDown() override { stop_program(); }
};

TEST_F(Stop, StopWithNothingRecordedDoesNothing) {
  EXPECT_EQ(stop_program(), "");
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::NothingRecorded);
}

TEST_F(Stop, RunningProgramIsTerminatedAndASecondStopFindsTheSlotEmpty) {
  const std::string tag = unique_tag("running");
  ASSERT_EQ(start_child("err:" + tag + ";sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag));
  const StopResult first = stop_recorded_program();
  EXPECT_EQ(first.outcome, StopOutcome::Ended);
  EXPECT_EQ(first.exit_code, platform::terminated_exit_code());
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::NothingRecorded);
  EXPECT_EQ(stop_program(), "");
}

TEST_F(Stop, ProgramThatAlreadyEndedKeepsItsOwnExitCode) {
  const std::string tag = unique_tag("ended");
  ASSERT_EQ(start_child("rawerr:" + tag + ";exit:7"), "");
  // A line cut off by the end of the stream arrives once the program has closed its standard error by ending.
  ASSERT_TRUE(wait_for_entry(tag));
  const StopResult stopped = stop_recorded_program();
  EXPECT_EQ(stopped.outcome, StopOutcome::Ended);
  EXPECT_EQ(stopped.exit_code, 7);
}

TEST_F(Stop, ProgramIgnoringPoliteTerminationIsStillEnded) {
  const std::string tag = unique_tag("stubborn");
  ASSERT_EQ(start_child("ignoreterm;err:" + tag + ";sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag));
  const StopResult stopped = stop_recorded_program();
  EXPECT_EQ(stopped.outcome, StopOutcome::Ended);
  EXPECT_EQ(stopped.exit_code, platform::terminated_exit_code());
}

TEST_F(Stop, LinesOfAStoppedProgramStayInTheLogs) {
  const std::string tag = unique_tag("kept");
  ASSERT_EQ(start_child("err:" + tag + "-1;err:" + tag + "-2;sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag + "-2"));
  EXPECT_EQ(stop_program(), "");
  const std::string logs = read_logs();
  EXPECT_NE(logs.find(tag + "-1\n\n" + tag + "-2\n"), std::string::npos);
}

TEST_F(Stop, StopDoesNotWaitForAGrandchildHoldingThePipe) {
  const std::string tag = unique_tag("grandchild");
  ASSERT_EQ(start_child("spawn:sleep:2000\\x3berr:" + tag + "-late;err:" + tag + "-child;sleep:60000"), "");
  ASSERT_TRUE(wait_for_entry(tag + "-child"));
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::Ended);
  // The capture reads on while the grandchild, which the stop did not touch, still holds the pipe.
  EXPECT_TRUE(wait_for_entry(tag + "-late"));
}

// The seam's wait is bounded: this is what keeps a stop from blocking forever on a program that will not end.
TEST(ProcessSeam, WaitGivesUpAtItsLimitAndTerminateThenEndsTheProcess) {
  auto file = platform::open_program_file(test_child_path().string());
  ASSERT_TRUE(file);
  const std::string path = test_child_path().string();
  const std::string arg = "rawerr:started;sleep:60000";
  const std::string command_line = build_command_line(path, arg);
  auto launched = platform::launch_process(file.value(), {path, arg, command_line});
  ASSERT_TRUE(launched);
  platform::Process& process = launched.value().process;

  std::array<char, 64> buffer;
  auto first = launched.value().standard_error.read(buffer);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(buffer.data(), first.value()), "started");

  EXPECT_EQ(process.wait(50ms).outcome, platform::WaitOutcome::TimedOut);
  process.terminate();
  const platform::WaitResult waited = process.wait(10s);
  EXPECT_EQ(waited.outcome, platform::WaitOutcome::Exited);
  EXPECT_EQ(waited.exit_code, platform::terminated_exit_code());
  // Waiting again gives the same answer, and terminating an ended process is harmless.
  process.terminate();
  EXPECT_EQ(process.wait(0ms).outcome, platform::WaitOutcome::Exited);

  // The program is gone, and with it the only writer: the pipe reports its end.
  auto end = launched.value().standard_error.read(buffer);
  ASSERT_TRUE(end);
  EXPECT_EQ(end.value(), 0u);
}

TEST(ProcessSeam, ProgramFileReadsToItsEnd) {
  auto file = platform::open_program_file(test_child_path().string());
  ASSERT_TRUE(file);
  std::array<std::byte, 4096> buffer;
  std::uintmax_t total = 0;
  for (int reads = 0; reads < 1'000'000; ++reads) {
    auto count = file.value().read(buffer);
    ASSERT_TRUE(count);
    if (count.value() == 0) break;
    total += count.value();
  }
  EXPECT_EQ(total, std::filesystem::file_size(test_child_path()));
}

}  // namespace
}  // namespace varnu
