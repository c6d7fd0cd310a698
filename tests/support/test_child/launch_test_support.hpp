#pragma once

// Helpers for tests that launch the test child through the service's own code.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "service/hub/program_supervision/log_buffer.hpp"

namespace varnu::testing {

inline std::filesystem::path test_child_path() { return VARNU_TEST_CHILD_PATH; }
inline std::filesystem::path intruder_path() { return VARNU_TEST_INTRUDER_PATH; }

// A fresh directory under the system's temporary directory, removed with its content at the end.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::random_device random;
    const auto base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = base / ("varnu-launch-" + std::to_string(random()) + std::to_string(attempt));
      if (std::filesystem::create_directory(path_)) return;
    }
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A tag that no other test's output contains, for telling this test's lines apart.
inline std::string unique_tag(std::string_view prefix) {
  static std::atomic<unsigned> serial{0};
  return std::string(prefix) + "-" + std::to_string(std::random_device{}()) + "-" + std::to_string(++serial);
}

inline bool contains_entry(const std::vector<std::string>& entries, std::string_view line) {
  const std::string entry = std::string(line) + "\n";
  return std::find(entries.begin(), entries.end(), entry) != entries.end();
}

// Polls the LogBuffer until `done(entries)` holds or the limit passes; returns the entries last seen.
inline std::vector<std::string> wait_for_entries(const std::function<bool(const std::vector<std::string>&)>& done,
                                                 std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto entries = copy_log_entries();
    if (done(entries) || std::chrono::steady_clock::now() >= deadline) return entries;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Waits until the LogBuffer holds the line (without its LF) as an entry.
inline bool wait_for_entry(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  return contains_entry(wait_for_entries([&](const auto& entries) { return contains_entry(entries, line); }, limit),
                        line);
}

}  // namespace varnu::testing
