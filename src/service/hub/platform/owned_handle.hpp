#pragma once

// Owning wrappers for OS handles and descriptors: every handle has exactly one owner, which closes it.
// Each API has its own empty value (Win32 process/thread handles: null; CreateFileW and named-pipe handles:
// INVALID_HANDLE_VALUE; POSIX descriptors: -1), so each gets its own traits and its own type.

#include <cstdint>
#include <utility>

namespace varnu::platform {

template <class Traits>
class UniqueResource {
 public:
  using value_type = typename Traits::value_type;

  UniqueResource() noexcept = default;
  explicit UniqueResource(value_type value) noexcept : value_(value) {}
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  value_type get() const noexcept { return value_; }
  explicit operator bool() const noexcept { return value_ != Traits::empty(); }

  // Gives up ownership without closing.
  value_type release() noexcept { return std::exchange(value_, Traits::empty()); }

  void reset(value_type value = Traits::empty()) noexcept {
    const value_type old = std::exchange(value_, value);
    if (old != Traits::empty()) Traits::close(old);
  }

 private:
  value_type value_ = Traits::empty();
};

#ifdef _WIN32

using Win32Handle = void*;

// Process, thread and duplicated standard handles: "no handle" is null.
struct NullHandleTraits {
  using value_type = Win32Handle;
  static value_type empty() noexcept { return nullptr; }
  static void close(value_type handle) noexcept;
};

// CreateFileW and CreateNamedPipeW results: "no handle" is INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  using value_type = Win32Handle;
  static value_type empty() noexcept { return reinterpret_cast<value_type>(static_cast<std::intptr_t>(-1)); }
  static void close(value_type handle) noexcept;
};

using unique_handle = UniqueResource<NullHandleTraits>;
using unique_hfile = UniqueResource<FileHandleTraits>;

// The native owners behind the platform-neutral types of process.hpp.
using OwnedFile = unique_hfile;
using OwnedPipeEnd = unique_hfile;
struct OwnedProcess {
  unique_handle process;
  unique_handle main_thread;
};

#else

struct FdTraits {
  using value_type = int;
  static constexpr value_type empty() noexcept { return -1; }
  static void close(value_type fd) noexcept;
};

using unique_fd = UniqueResource<FdTraits>;

// A child process that has not been reaped yet. Keeping it unreaped keeps its pid from being reused, so
// signalling it stays safe. Releasing it reaps the child if it has already ended; a child still running
// then is left to end on its own.
struct ChildPidTraits {
  using value_type = int;
  static constexpr value_type empty() noexcept { return -1; }
  static void close(value_type pid) noexcept;
};

using unique_child_pid = UniqueResource<ChildPidTraits>;

using OwnedFile = unique_fd;
using OwnedPipeEnd = unique_fd;
struct OwnedProcess {
  unique_child_pid pid;
};

#endif

}  // namespace varnu::platform
