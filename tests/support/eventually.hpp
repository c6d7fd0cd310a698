// Polling for a condition that another thread brings about, bounded in time.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnu::testing {

// Whether `done` holds within the limit, asked every 2 ms.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace varnu::testing
