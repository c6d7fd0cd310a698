#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace varnu {

// A fixed-capacity ring of entries, oldest first. The storage is reserved once: dropping the oldest entry
// and adding the newest never moves the other entries.
class LogRing {
 public:
  explicit LogRing(std::size_t capacity);

  std::size_t size() const noexcept { return count_; }
  std::size_t capacity() const noexcept { return slots_.size(); }

  // Stores `entry` as the newest entry. When full, the oldest entry is swapped out into `entry`, so that
  // the caller can release its storage later (outside any lock).
  void push(std::string& entry) noexcept;

  // Copies of the entries, oldest first.
  std::vector<std::string> copy() const;

 private:
  std::vector<std::string> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
};

// The most recent lines the service keeps for the logs reply.
inline constexpr std::size_t LOG_BUFFER_CAPACITY = 100;

// Adds `text` (one line, without terminator) to the process-wide LogBuffer as `text` + "\n", dropping the
// oldest entry when the buffer is full.
void append_log_line(std::string text);

// Copies of the LogBuffer's entries (each ending with LF), oldest first.
std::vector<std::string> copy_log_entries();

}  // namespace varnu
