// The sample program that the default build allows: it writes its argument and a few numbered lines to
// standard error, one every half second, so that start, logs and stop can be watched by hand.
#include <chrono>
#include <cstdio>
#include <thread>

int main(int argc, char** argv) {
  std::fprintf(stderr, "sample program started with argument: %s\n", argc > 1 ? argv[1] : "");
  std::fflush(stderr);
  for (int line = 1; line <= 20; ++line) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::fprintf(stderr, "line %d\n", line);
    std::fflush(stderr);
  }
  std::fprintf(stderr, "sample program finished\n");
  return 0;
}
