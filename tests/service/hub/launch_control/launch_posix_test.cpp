// Launch properties that are checked through POSIX means: inherited descriptors, standard streams and the
// error of a file that may not be executed.

#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "service/hub/launch_control/allowed_digest.hpp"
#include "service/hub/launch_control/digest.hpp"
#include "service/hub/launch_control/start_operation.hpp"
#include "service/hub/platform/process.hpp"
#include "service/hub/platform/system_error.hpp"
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

std::string start_child(const std::string& arg) { return start_program({test_child_path().string(), arg}); }

// The entry that the program wrote just before `tag`, once `tag` has arrived.
std::string entry_before(const std::string& tag) {
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag); });
  const auto line = std::find(entries.begin(), entries.end(), tag + "\n");
  if (line == entries.end() || line == entries.begin()) return "(missing)";
  return *(line - 1);
}

class LaunchPosix : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(digest_file(test_child_path().string()), AllowedDigest); }
  void TearDown() override { stop_program(); }
};

TEST_F(LaunchPosix, ChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Descriptors of the service without close-on-exec, as a library might leave them.
  const int file = ::open("/dev/null", O_RDONLY);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket, 1), 0);

  const std::string tag = unique_tag("fds");
  ASSERT_EQ(start_child("checkfds;err:" + tag), "");
  EXPECT_EQ(entry_before(tag), "fds=none\n");

  for (const int fd : {file, ends[0], ends[1], socket}) ::close(fd);
}

TEST_F(LaunchPosix, DescriptorsCreatedByOtherThreadsDuringLaunchesAreNotInherited) {
  std::atomic<bool> running{true};
  std::thread churn([&] {
    while (running) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd >= 0) ::close(fd);
    }
  });
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string tag = unique_tag("churn");
    ASSERT_EQ(start_child("checkfds;err:" + tag), "");
    EXPECT_EQ(entry_before(tag), "fds=none\n");
  }
  running = false;
  churn.join();
}

std::string link_of(int fd) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
  return error ? "closed" : target.string();
}

TEST_F(LaunchPosix, ChildSharesTheServicesStandardInputAndOutput) {
  const std::string tag = unique_tag("streams");
  ASSERT_EQ(start_child("stdlinks;err:" + tag), "");
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag); });
  EXPECT_TRUE(contains_entry(entries, "fd0=" + link_of(0)));
  EXPECT_TRUE(contains_entry(entries, "fd1=" + link_of(1)));
}

TEST_F(LaunchPosix, ChildGetsDevNullWhenTheServiceHasNoStandardInput) {
  const int saved = ::dup(0);
  ASSERT_GE(saved, 0);
  ::close(0);
  const std::string tag = unique_tag("no-stdin");
  const std::string reply = start_child("stdlinks;err:" + tag);
  ::dup2(saved, 0);
  ::close(saved);
  ASSERT_EQ(reply, "");
  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag); });
  EXPECT_TRUE(contains_entry(entries, "fd0=/dev/null"));
}

TEST_F(LaunchPosix, ChildStartsWithNoSignalBlockedAndSigpipeAtItsDefault) {
  // As the service host does on its threads: stop signals blocked. And SIGPIPE ignored, as servers often do;
  // any other ignored signal stays ignored across the launch, as across any exec.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigset_t previous_mask;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask), 0);
  const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto previous_user = ::signal(SIGUSR1, SIG_IGN);

  const std::string tag = unique_tag("signals");
  const std::string reply = start_child("signals;err:" + tag);
  ::signal(SIGUSR1, previous_user);
  ::signal(SIGPIPE, previous_pipe);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ASSERT_EQ(reply, "");

  const auto entries = wait_for_entries([&](const auto& e) { return contains_entry(e, tag); });
  EXPECT_TRUE(contains_entry(entries, "sigblk=0000000000000000"));
  const auto ignored = std::find_if(entries.begin(), entries.end(),
                                    [](const std::string& e) { return e.rfind("sigign=", 0) == 0; });
  ASSERT_NE(ignored, entries.end());
  const unsigned long long mask = std::stoull(ignored->substr(7), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << *ignored;
  EXPECT_NE(mask & (1ull << (SIGUSR1 - 1)), 0u) << *ignored;
}

TEST_F(LaunchPosix, VerifiedFileThatCannotBeExecutedReportsTheSystemError) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer runs vfork as fork, so the child's exec error never reaches the parent";
#endif
  const TemporaryDirectory directory;
  const auto copy = directory / "not-executable";
  std::filesystem::copy_file(test_child_path(), copy);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  ASSERT_EQ(digest_file(copy.string()), AllowedDigest);

  const std::string reply = start_program({copy.string(), "err:must-not-run"});
  EXPECT_EQ(reply, "Permission denied (os error 13)");
  EXPECT_EQ(reply, platform::system_error_text(EACCES));
  const auto entries = copy_log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back(), reply + "\n");
  EXPECT_EQ(stop_recorded_program().outcome, StopOutcome::NothingRecorded);
}

// Whether a read lease can be taken on the file here at all (the file system may have none).
bool lease_possible(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool taken = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
  if (fd >= 0) ::close(fd);
  return taken;
}

// Linux has no share modes: a read lease keeps writers waiting while the program file is held, from hashing to
// launch. A launch after a writer knocked does not run the file, which may no longer be what was hashed.
TEST_F(LaunchPosix, WritersWaitWhileTheProgramFileIsHeld) {
  const TemporaryDirectory directory;
  const auto program = directory / "program";
  std::filesystem::copy_file(test_child_path(), program);

  if (!lease_possible(program)) GTEST_SKIP() << "no read lease on this file system";

  auto file = platform::open_program_file(program.string());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file.value().writers_held_off());

  const int writer = ::open(program.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const int open_error = errno;
  if (writer >= 0) ::close(writer);
  EXPECT_EQ(writer, -1) << "a writer opened the held file";
  EXPECT_EQ(open_error, EWOULDBLOCK);

  auto launched = platform::launch_process(file.value(), {program.string(), "err:must-not-run", ""});
  ASSERT_FALSE(launched) << "the file was launched after a writer asked for it";
  EXPECT_EQ(launched.error(), ETXTBSY);
}

// A file that another process has open for writing may change before its launch: refused, with the empty
// digest of a file that cannot be opened, as on Windows. Once the writer has closed it, it starts.
TEST_F(LaunchPosix, FileOpenForWritingElsewhereIsRefused) {
  const TemporaryDirectory directory;
  const auto program = directory / "program";
  std::filesystem::copy_file(test_child_path(), program);
  if (!lease_possible(program)) GTEST_SKIP() << "no read lease on this file system";

  const int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_EQ(start_program({program.string(), "err:must-not-run"}), refusal_text(""));
  ::close(writer);

  const std::string tag = unique_tag("after-writer");
  EXPECT_EQ(start_program({program.string(), "err:" + tag}), "");
  EXPECT_TRUE(contains_entry(wait_for_entries([&](const auto& e) { return contains_entry(e, tag); }), tag));
}

}  // namespace
}  // namespace varnu
