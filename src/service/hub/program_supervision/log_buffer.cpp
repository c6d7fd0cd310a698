#include "service/hub/program_supervision/log_buffer.hpp"

#include <mutex>
#include <utility>

namespace varnu {

LogRing::LogRing(std::size_t capacity) : slots_(capacity) {}

void LogRing::push(std::string& entry) noexcept {
  if (slots_.empty()) return;
  if (count_ < slots_.size()) {
    std::swap(slots_[(first_ + count_) % slots_.size()], entry);
    ++count_;
    return;
  }
  // Full: the newest entry takes the oldest one's place, and the ring now starts one further.
  std::swap(slots_[first_], entry);
  first_ = (first_ + 1) % slots_.size();
}

std::vector<std::string> LogRing::copy() const {
  std::vector<std::string> entries;
  entries.reserve(count_);
  for (std::size_t i = 0; i < count_; ++i) entries.push_back(slots_[(first_ + i) % slots_.size()]);
  return entries;
}

namespace {

struct LogBuffer {
  std::mutex lock;
  LogRing entries{LOG_BUFFER_CAPACITY};
};

// Created once on first use and never destroyed: detached capture threads may still append while the
// process ends.
LogBuffer& log_buffer() {
  static LogBuffer* const buffer = new LogBuffer;
  return *buffer;
}

}  // namespace

void append_log_line(std::string text) {
  text.push_back('\n');
  LogBuffer& buffer = log_buffer();
  {
    std::lock_guard guard(buffer.lock);
    buffer.entries.push(text);
  }
  // `text` now holds the dropped oldest entry, if any: released here, after the lock.
}

std::vector<std::string> copy_log_entries() {
  LogBuffer& buffer = log_buffer();
  std::lock_guard guard(buffer.lock);
  return buffer.entries.copy();
}

}  // namespace varnu
