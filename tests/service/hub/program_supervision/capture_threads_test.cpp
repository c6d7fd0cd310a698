// Capture threads that wait for the next program, over real pipes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "service/hub/program_supervision/capture.hpp"
#include "support/eventually.hpp"
#include "support/test_child/launch_test_support.hpp"

namespace varnu {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::unique_tag;
using testing::wait_for_entry;

// A program's standard error as the capture threads see it: the test holds the write end.
struct TestPipe {
  platform::PipeReader reader;
  platform::unique_fd write_end;

  void write_line(const std::string& line) const {
    const std::string text = line + "\n";
    ASSERT_EQ(::write(write_end.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
};

TestPipe make_pipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  return {platform::PipeReader(platform::unique_fd(ends[0])), platform::unique_fd(ends[1])};
}

// Starts real detached threads and counts those started and those ended, so that a test can outlive them.
class CountedThreads {
 public:
  CaptureThreads::ThreadStarter starter() {
    return [this](std::unique_ptr<platform::DetachedTask> task) {
      ++started;
      return platform::start_detached_thread(std::make_unique<Counted>(std::move(task), ended));
    };
  }

  bool all_ended() { return eventually([this] { return ended.load() == started.load(); }); }

  std::atomic<int> started{0};
  std::atomic<int> ended{0};

 private:
  class Counted final : public platform::DetachedTask {
   public:
    Counted(std::unique_ptr<platform::DetachedTask> inner, std::atomic<int>& ended)
        : inner_(std::move(inner)), ended_(ended) {}
    void run() noexcept override {
      inner_->run();
      inner_.reset();
      ++ended_;
    }

   private:
    std::unique_ptr<platform::DetachedTask> inner_;
    std::atomic<int>& ended_;
  };
};

TEST(CaptureThreads, AThreadWhoseProgramEndedCapturesTheNextOne) {
  CountedThreads counted;
  // The wait outlasts any stall of this thread between seeing the waiting thread and handing it the next pipe.
  CaptureThreads threads(2s, counted.starter());

  TestPipe first = make_pipe();
  const std::string first_line = unique_tag("first");
  first.write_line(first_line);
  ASSERT_TRUE(threads.capture(std::move(first.reader)).ok());
  first.write_end.reset();
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));

  TestPipe second = make_pipe();
  ASSERT_TRUE(threads.capture(std::move(second.reader)).ok());
  const std::string second_line = unique_tag("second");
  second.write_line(second_line);
  second.write_end.reset();

  EXPECT_TRUE(wait_for_entry(first_line));
  EXPECT_TRUE(wait_for_entry(second_line));
  EXPECT_EQ(counted.started.load(), 1);
  ASSERT_TRUE(counted.all_ended());
  EXPECT_EQ(threads.waiting(), 0u);
}

TEST(CaptureThreads, ABusyThreadMeansANewOneAndWaitingThreadsEndAfterTheirLinger) {
  CountedThreads counted;
  CaptureThreads threads(200ms, counted.starter());

  TestPipe busy = make_pipe();
  ASSERT_TRUE(threads.capture(std::move(busy.reader)).ok());
  TestPipe other = make_pipe();
  const std::string other_line = unique_tag("other");
  ASSERT_TRUE(threads.capture(std::move(other.reader)).ok());
  other.write_line(other_line);
  EXPECT_TRUE(wait_for_entry(other_line));
  EXPECT_EQ(counted.started.load(), 2);

  busy.write_end.reset();
  other.write_end.reset();
  ASSERT_TRUE(counted.all_ended());
  EXPECT_EQ(threads.waiting(), 0u);

  TestPipe later = make_pipe();
  ASSERT_TRUE(threads.capture(std::move(later.reader)).ok());
  EXPECT_EQ(counted.started.load(), 3);
  later.write_end.reset();
  ASSERT_TRUE(counted.all_ended());
}

TEST(CaptureThreads, AThreadThatCannotStartIsReportedAndItsReadEndClosed) {
  CaptureThreads threads(200ms, [](std::unique_ptr<platform::DetachedTask>) {
    return Result<platform::Done, platform::OsError>(failure(platform::OsError{EAGAIN}));
  });
  TestPipe pipe = make_pipe();

  const auto captured = threads.capture(std::move(pipe.reader));

  ASSERT_FALSE(captured.ok());
  EXPECT_EQ(captured.error(), EAGAIN);
  // The pipe has no reader left: poll reports an error on its write end.
  pollfd write_end{pipe.write_end.get(), POLLOUT, 0};
  ASSERT_EQ(::poll(&write_end, 1, 0), 1);
  EXPECT_NE(write_end.revents & POLLERR, 0);
}

}  // namespace
}  // namespace varnu
