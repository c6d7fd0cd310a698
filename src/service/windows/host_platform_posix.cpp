/*
 * POSIX side of the host platform calls: standard error is written with raw write() calls, closed
 * standard descriptors are filled from /dev/null, and the process ends through _exit.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "service/windows/host_platform.hpp"

namespace varnu::service {

void write_error_line(std::string_view utf8_line) {
  while (!utf8_line.empty()) {
    const ssize_t written = ::write(STDERR_FILENO, utf8_line.data(), utf8_line.size());
    // A signal interruption retries; any other error, or a write of nothing, drops the rest of the
    // line.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    utf8_line.remove_prefix(static_cast<std::size_t>(written));
  }
}

void ensure_standard_streams() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one.
    const int null_device = ::open("/dev/null", O_RDWR);
    if (null_device >= 0 && null_device != descriptor) ::close(null_device);
  }
}

[[noreturn]] void end_process(std::uint32_t exit_code) { ::_exit(static_cast<int>(exit_code)); }

}  // namespace varnu::service
