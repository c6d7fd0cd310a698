// The program the benchmark service is allowed to launch. Its one argument selects what it does:
//
//   quick                  exits at once (launch timing)
//   lines:N:FILE           writes N lines of 100 bytes to standard error, one write per line, then writes the
//                          nanoseconds that took to FILE (capture timing)
//   expect:FROM:TO         writes lines FROM..TO, as `lines` writes them, to standard output (the expected
//                          tail of the captured log)

#include <fcntl.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::size_t kLineBytes = 100;

// Line i: its number, a space, filler up to 99 bytes, then LF.
std::size_t format_line(char* out, unsigned long index) {
  const int head = std::snprintf(out, kLineBytes, "%010lu ", index);
  std::memset(out + head, 'a' + static_cast<int>(index % 26), kLineBytes - 1 - static_cast<std::size_t>(head));
  out[kLineBytes - 1] = '\n';
  return kLineBytes;
}

bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

// Splits "a:b:c" after the mode name.
std::string_view field(std::string_view text, int index) {
  for (int i = 0; i < index; ++i) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return {};
    text.remove_prefix(colon + 1);
  }
  return text.substr(0, text.find(':'));
}

long long now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// A field as a number, or as a NUL-terminated path in `out`.
unsigned long number_field(std::string_view command, int index) {
  char text[32] = {};
  const std::string_view value = field(command, index);
  std::memcpy(text, value.data(), std::min(value.size(), sizeof text - 1));
  return std::strtoul(text, nullptr, 10);
}

}  // namespace

// Uses the C library only, so that the program links without the C++ one and starts as fast as a small C
// program: the launch timing measures the service, not the dynamic loading of this program.
int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "quick";
  const std::string_view mode = field(command, 0);
  if (mode == "quick") return 0;
  if (mode == "lines") {
    const unsigned long count = number_field(command, 1);
    char result_path[4096] = {};
    const std::string_view path = field(command, 2);
    std::memcpy(result_path, path.data(), std::min(path.size(), sizeof result_path - 1));
    char line[kLineBytes + 16];
    const long long begin = now_ns();
    for (unsigned long i = 1; i <= count; ++i) {
      if (!write_all(2, line, format_line(line, i))) return 1;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lld\n", now_ns() - begin);
    const int fd = ::open(result_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    write_all(fd, text, static_cast<std::size_t>(length));
    ::close(fd);
    return 0;
  }
  if (mode == "expect") {
    const unsigned long from = number_field(command, 1);
    const unsigned long to = number_field(command, 2);
    char line[kLineBytes + 16];
    for (unsigned long i = from; i <= to; ++i) {
      if (!write_all(1, line, format_line(line, i))) return 1;
    }
    return 0;
  }
  std::fprintf(stderr, "unknown mode: %s\n", argv[1]);
  return 99;
}
