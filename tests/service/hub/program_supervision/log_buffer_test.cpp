/*
 * Tests a bounded ring of log entries and the process-wide log buffer built on it. A LogRing keeps
 * only its newest entries, oldest first, and hands a dropped entry back through the argument of
 * push. append_log_line adds a line feed and stores the line in one shared buffer of 100 entries.
 * copy_log_entries and read_logs read that buffer, and read_logs joins the entries with one extra
 * line feed between them. The buffer is shared by every test in the process, so each test appends
 * enough lines to push out what earlier tests left, or skips when it cannot.
 */
#include "service/hub/program_supervision/log_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "service/hub/program_supervision/logs.hpp"

namespace varnu {
namespace {

// Gives "entry first" through "entry last", both ends included, and an empty vector when first is
// greater than last, as with numbered(1, 0) for zero appends.
std::vector<std::string> numbered(int first, int last) {
  std::vector<std::string> entries;
  for (int i = first; i <= last; ++i) entries.push_back("entry " + std::to_string(i));
  return entries;
}

TEST(LogRing, KeepsTheNewestEntriesOldestFirst) {
  struct Case {
    int appends;
    int first_kept;
  };
  // With capacity 100 the first kept entry is max(1, appends - 99): 150 appends keep entries 51 to
  // 150, and 0 appends expect numbered(1, 0), which is empty.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{99, 1}, Case{100, 1}, Case{101, 2}, Case{150, 51},
                       Case{250, 151}, Case{1000, 901}}) {
    SCOPED_TRACE(std::to_string(c.appends) + " appends");
    LogRing ring(100);
    for (int i = 1; i <= c.appends; ++i) {
      std::string entry = "entry " + std::to_string(i);
      // The entry is a named string because push takes it by reference and leaves either an empty
      // string or the dropped entry in it.
      ring.push(entry);
    }
    EXPECT_EQ(ring.copy(), numbered(c.first_kept, c.appends));
    EXPECT_EQ(ring.capacity(), 100u);
  }
}

TEST(LogRing, HandsBackTheDroppedEntry) {
  LogRing ring(2);
  std::string a = "a", b = "b", c = "c";
  ring.push(a);
  ring.push(b);
  // While the ring still has room, push leaves its argument empty.
  EXPECT_EQ(a, "");
  ring.push(c);
  // The third push into a ring of two drops the oldest entry, "a", and returns it through c.
  EXPECT_EQ(c, "a");
  EXPECT_EQ(ring.copy(), (std::vector<std::string>{"b", "c"}));
}

TEST(LogBuffer, AppendAddsTheLineFeedAndKeepsTheNewest100) {
  for (int i = 1; i <= 250; ++i) append_log_line("line " + std::to_string(i));
  const auto entries = copy_log_entries();
  ASSERT_EQ(entries.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i], "line " + std::to_string(151 + i) + "\n");
  }
}

TEST(LogsText, JoinsEntriesWithOneLineFeedBetween) {
  EXPECT_EQ(join_log_entries({}), "");
  EXPECT_EQ(join_log_entries({"one\n"}), "one\n");
  // Each entry already ends in a line feed and the join adds one more between entries, so entries
  // are separated by a blank line; an empty list gives an empty string.
  EXPECT_EQ(join_log_entries({"one\n", "two\n", "three\n"}), "one\n\ntwo\n\nthree\n");
  EXPECT_EQ(join_log_entries({"\n", "\n"}), "\n\n\n");
}

TEST(LogsText, BeforeAnyOutputIsEmpty) {
  // ctest runs each test in a process of its own; run together, earlier tests have already filled it.
  if (!copy_log_entries().empty()) GTEST_SKIP() << "the buffer was used earlier in this process";
  EXPECT_EQ(read_logs(), "");
  append_log_line("one");
  append_log_line("two");
  append_log_line("three");
  EXPECT_EQ(read_logs(), "one\n\ntwo\n\nthree\n");
}

TEST(LogsText, After150LinesHoldsTheLast100) {
  for (int i = 1; i <= 150; ++i) append_log_line(std::to_string(i));
  std::string expected;
  for (int i = 51; i <= 150; ++i) expected += (i == 51 ? "" : "\n") + std::to_string(i) + "\n";
  EXPECT_EQ(read_logs(), expected);
}

TEST(LogBuffer, ConcurrentAppendsKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) append_log_line("t" + std::to_string(t) + " " + std::to_string(i));
    });
  }
  std::vector<std::vector<std::string>> snapshots;
  // The snapshots are taken while the writers are still running, so they check the buffer's
  // consistency in the middle of appends and not only at the end.
  for (int i = 0; i < 50; ++i) snapshots.push_back(copy_log_entries());
  for (auto& thread : threads) thread.join();
  snapshots.push_back(copy_log_entries());
  for (const auto& snapshot : snapshots) {
    EXPECT_LE(snapshot.size(), 100u);
    std::vector<int> last(kThreads, -1);
    for (const auto& entry : snapshot) {
      // Entries look like "t<digit> <number>\n": entry[1] is the thread digit, and stoi reads the
      // number from position 3, stopping at the line feed.
      const int thread = entry[1] - '0';
      const int number = std::stoi(entry.substr(3));
      EXPECT_GT(number, last[thread]) << entry;
      last[thread] = number;
    }
  }
  // The 4 threads make 2000 appends in all, which is more than 100, so the final snapshot must be
  // full.
  EXPECT_EQ(snapshots.back().size(), 100u);
}

}  // namespace
}  // namespace varnu
