// Another program swapped in under the verified path, over and over while starts run, must never run:
// what is hashed is what is launched.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <stop_token>
#include <thread>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "service/hub/program_supervision/program_slot.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu {
namespace {

namespace fs = std::filesystem;
using testing::contains_entry;
using testing::intruder_path;
using testing::TemporaryDirectory;
using testing::test_child_path;
using testing::wait_for_entries;

enum class SwapKind { RenameFiles, RenameSymlinks };

// Replaces `target` by `good` and `bad` in turn, each time atomically (a rename over it), until told to stop.
void swap_until(std::stop_token stop, SwapKind kind, const fs::path& good, const fs::path& bad,
                const fs::path& target, const fs::path& scratch) {
  std::error_code ignored;
  for (unsigned round = 0; !stop.stop_requested() && round < 10'000'000; ++round) {
    const fs::path& source = round % 2 == 0 ? good : bad;
    fs::remove(scratch, ignored);
    if (kind == SwapKind::RenameFiles) {
      fs::create_hard_link(source, scratch, ignored);
    } else {
      fs::create_symlink(source, scratch, ignored);
    }
    fs::rename(scratch, target, ignored);  // fails while the file is held open without delete sharing (Windows)
  }
}

void run_swap_attack(SwapKind kind) {
  ASSERT_EQ(digest_file(test_child_path().string()), AllowedDigest);
  ASSERT_NE(digest_file(intruder_path().string()), AllowedDigest);
  const TemporaryDirectory directory;
  const fs::path good = directory / "good";
  const fs::path bad = directory / "bad";
  const fs::path target = directory / "program";
  fs::copy_file(test_child_path(), good);
  fs::copy_file(intruder_path(), bad);
  fs::copy_file(test_child_path(), target);

  // Declared after the directory, so it is stopped and joined before the directory goes, also when an
  // assertion ends the test early.
  std::jthread swapper(swap_until, kind, good, bad, target, directory / "scratch");

  int launches = 0;
  for (int round = 0; round < 150; ++round) {
    const std::string marker = "ok-" + std::to_string(round);
    const std::string reply = start_program({target.string(), "err:" + marker + ";sleep:60000"});
    if (!reply.empty()) continue;  // the intruder's digest was read: refused, as it must be
    ++launches;
    // Whatever runs writes a line first: ours writes the marker, the intruder writes INTRUDER.
    const auto entries = wait_for_entries(
        [&](const auto& e) { return contains_entry(e, marker) || contains_entry(e, "INTRUDER"); });
    ASSERT_FALSE(contains_entry(entries, "INTRUDER")) << "round " << round;
    ASSERT_TRUE(contains_entry(entries, marker)) << "round " << round;
  }
  swapper.request_stop();
  swapper.join();
  EXPECT_GT(launches, 0);
}

class FileSwap : public ::testing::Test {
 protected:
  void TearDown() override { stop_program(); }
};

TEST_F(FileSwap, RenamingAnotherProgramOverTheVerifiedFileNeverRunsIt) { run_swap_attack(SwapKind::RenameFiles); }

TEST_F(FileSwap, SwappingASymlinkToAnotherProgramNeverRunsIt) { run_swap_attack(SwapKind::RenameSymlinks); }

}  // namespace
}  // namespace varnu
