// Load and timing tool for the benchmark script. Talks plain HTTP/1.1 to 127.0.0.1 over keep-alive
// connections and prints its figures on standard output, one `name value` pair per line.
//
//   start-timed PORT PATH ROUNDS           POST /start PATH once per round; seconds from request to reply
//   launch PORT PATH ARG COUNT             COUNT verified starts (an untimed POST /stop after each): median and
//                                          10th percentile µs
//   refused PORT PATH COUNT                COUNT starts of PATH, a file the service refuses: median and 10th
//                                          percentile µs
//   launch-reference PATH ARG COUNT        COUNT times: hash PATH (16384-byte reads, as the service) and
//                                          posix_spawn it: median and 10th percentile µs
//   launch-reference-piped PATH ARG COUNT  the same, plus what a launch must also do besides: standard error on a
//                                          new pipe, handed to a waiting thread that reads it to its end: median
//                                          and 10th percentile µs
//   launch-reference-handed PATH ARG COUNT the work of launch-reference on a worker thread that each launch is
//                                          handed to and back: median and 10th percentile µs
//   ping-probe PORT SECONDS INTERVAL_US    one connection, GET /ping every INTERVAL_US: p50, p99, max in µs
//   ping-during-starts PORT FILE1 FILE2 INTERVAL_US
//                                          two POST /start (one per file, each on its own connection) at once;
//                                          meanwhile GET /ping every INTERVAL_US on a third: p50, p99, max in µs
//   hash-loop PATH SIZE                    hashes PATH with SIZE-byte reads in this process: wall and CPU seconds
//   cpu-of PROGRAM ARGS...                 runs PROGRAM (output to /dev/null): wall and CPU seconds
//   hold PORT N                            opens N connections, one GET /ping on each, keeps them open until
//                                          standard input closes; prints `ready N` once all are open
//   handover CPU_A CPU_B COUNT             COUNT round trips between two threads pinned to CPU_A and CPU_B, each
//                                          after a 200 µs pause: median µs of one hand-over (half a round trip)

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_driver: %s\n", message.c_str());
  std::exit(1);
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) die(std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

// Reads one response framed by Content-Length; returns its status and body.
struct Response {
  int status = 0;
  std::string body;
};

class Connection {
 public:
  explicit Connection(unsigned short port) : fd_(connect_to(port)) {}
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Response exchange(std::string_view request) {
    send_all(fd_, request);
    for (;;) {
      const std::size_t head_end = pending_.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        const std::string head = pending_.substr(0, head_end);
        std::size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos) length = std::strtoul(lower.c_str() + field + 17, nullptr, 10);
        if (pending_.size() >= head_end + 4 + length) {
          Response response;
          response.status = std::atoi(head.c_str() + 9);
          response.body = pending_.substr(head_end + 4, length);
          pending_.erase(0, head_end + 4 + length);
          return response;
        }
      }
      char chunk[65536];
      const ssize_t received = ::recv(fd_, chunk, sizeof chunk, 0);
      if (received <= 0) die("connection closed before a whole response arrived");
      pending_.append(chunk, static_cast<std::size_t>(received));
    }
  }

 private:
  int fd_;
  std::string pending_;
};

std::string json_escape(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string start_request(std::string_view path, std::string_view arg) {
  const std::string body = "{\"path\": \"" + json_escape(path) + "\", \"arg\": \"" + json_escape(arg) + "\"}";
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr std::string_view kStop = "POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kPing = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

double seconds_since(Clock::time_point begin) {
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The figures of a series of timed starts or launches, in µs.
void print_start_times(const std::vector<double>& micros) {
  std::printf("median_us %.1f\np10_us %.1f\np90_us %.1f\n", percentile(micros, 0.5), percentile(micros, 0.1),
              percentile(micros, 0.9));
}

int start_timed(unsigned short port, const std::string& path, int rounds) {
  Connection connection(port);
  const std::string request = start_request(path, "");
  for (int i = 0; i < rounds; ++i) {
    const auto begin = Clock::now();
    const Response response = connection.exchange(request);
    const double elapsed = seconds_since(begin);
    if (response.status != 200) die("start answered " + std::to_string(response.status));
    std::printf("seconds %.6f\n", elapsed);
    if (i == 0) std::printf("reply %s\n", response.body.c_str());
  }
  return 0;
}

// COUNT starts of PATH, timed from request to reply. A launch is followed by an untimed stop; a refusal (a
// file that is not the allowed one) needs none.
int time_starts(unsigned short port, const std::string& path, const std::string& arg, int count,
                bool expect_launch) {
  Connection connection(port);
  const std::string request = start_request(path, arg);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    const Response response = connection.exchange(request);
    micros.push_back(seconds_since(begin) * 1e6);
    const bool launched = response.body.empty();
    if (response.status != 200 || launched != expect_launch) die("unexpected start reply: " + response.body);
    if (expect_launch) connection.exchange(kStop);
  }
  print_start_times(micros);
  return 0;
}

// Hashes the file with SHA-256 in reads of the service's size, as a verified start does before the launch.
void hash_as_the_service_does(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  unsigned char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) die("read");
    if (got == 0) break;
    EVP_DigestUpdate(context, buffer, static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  ::close(fd);
}

// Two threads taking turns through a mutex and a condition variable, as the service's threads hand work to
// each other: the first hands the turn over and waits until its partner gives it back.
class TurnTaking {
 public:
  void hand_over_and_wait() {
    {
      const std::lock_guard held(lock_);
      partners_turn_ = true;
    }
    turned_.notify_all();
    std::unique_lock held(lock_);
    turned_.wait(held, [this] { return !partners_turn_; });
  }

  // The partner's side: false once the first thread has finished.
  bool wait_for_turn() {
    std::unique_lock held(lock_);
    turned_.wait(held, [this] { return partners_turn_ || finished_; });
    return !finished_;
  }

  void give_back() {
    {
      const std::lock_guard held(lock_);
      partners_turn_ = false;
    }
    turned_.notify_all();
  }

  void finish() {
    {
      const std::lock_guard held(lock_);
      finished_ = true;
    }
    turned_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable turned_;
  bool partners_turn_ = false;
  bool finished_ = false;
};

// What the service does for a verified start, with nothing else: hash the file with the service's read size,
// then create the process from it.
pid_t hash_and_spawn(const std::string& path, const std::string& arg) {
  hash_as_the_service_does(path);
  std::string path_copy = path;
  std::string arg_copy = arg;
  char* const argv[] = {path_copy.data(), arg_copy.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) die("posix_spawn");
  return pid;
}

int launch_reference(const std::string& path, const std::string& arg, int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    const pid_t pid = hash_and_spawn(path, arg);
    micros.push_back(seconds_since(begin) * 1e6);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  print_start_times(micros);
  return 0;
}

// The bare loop's hashing and process creation, done on a second thread that each launch is handed to and
// that hands it back, as work that blocks must be kept off the thread that serves connections.
int launch_reference_handed(const std::string& path, const std::string& arg, int count) {
  TurnTaking turns;
  pid_t pid = 0;  // written by the worker before it gives the turn back
  std::thread worker([&] {
    while (turns.wait_for_turn()) {
      pid = hash_and_spawn(path, arg);
      turns.give_back();
    }
  });
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    turns.hand_over_and_wait();
    micros.push_back(seconds_since(begin) * 1e6);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  turns.finish();
  worker.join();
  print_start_times(micros);
  return 0;
}

// Reads each read end handed to it to its end, one after the other, as the service's waiting capture thread
// does.
class PipeDrainer {
 public:
  PipeDrainer() : thread_([this] { run(); }) {}
  ~PipeDrainer() {
    hand_over(-1);
    thread_.join();
  }

  void hand_over(int read_end) {
    {
      const std::lock_guard held(lock_);
      pending_.push_back(read_end);
    }
    handed_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock held(lock_);
        handed_.wait(held, [this] { return !pending_.empty(); });
        fd = pending_.front();
        pending_.pop_front();
      }
      if (fd < 0) return;
      char buffer[8192];
      while (::read(fd, buffer, sizeof buffer) > 0) {
      }
      ::close(fd);
    }
  }

  std::mutex lock_;
  std::condition_variable handed_;
  std::deque<int> pending_;
  std::thread thread_;
};

int launch_reference_piped(const std::string& path, const std::string& arg, int count) {
  PipeDrainer drainer;
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    const auto begin = Clock::now();
    hash_as_the_service_does(path);
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) die("pipe2");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 2);
    std::string path_copy = path;
    std::string arg_copy = arg;
    char* const argv[] = {path_copy.data(), arg_copy.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ) != 0) die("posix_spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(ends[1]);
    drainer.hand_over(ends[0]);
    micros.push_back(seconds_since(begin) * 1e6);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  print_start_times(micros);
  return 0;
}

void pin_to_cpu(int cpu) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(cpu, &cpus);
  if (::pthread_setaffinity_np(::pthread_self(), sizeof cpus, &cpus) != 0) {
    die("cannot pin to CPU " + std::to_string(cpu));
  }
}

// What a hand-over of work from one thread to another costs on this machine. The pause before each one lets
// the partner's CPU go idle, as it does between two starts; a round trip is two hand-overs.
int handover(int cpu_a, int cpu_b, int count) {
  TurnTaking turns;
  std::thread partner([&] {
    pin_to_cpu(cpu_b);
    while (turns.wait_for_turn()) turns.give_back();
  });
  pin_to_cpu(cpu_a);
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto begin = Clock::now();
    turns.hand_over_and_wait();
    micros.push_back(seconds_since(begin) * 1e6 / 2);
  }
  turns.finish();
  partner.join();
  std::printf("median_us %.1f\n", percentile(micros, 0.5));
  return 0;
}

int ping_probe(unsigned short port, double seconds, int interval_us) {
  Connection connection(port);
  std::vector<double> micros;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto next = Clock::now();
  while (Clock::now() < end) {
    const auto begin = Clock::now();
    const Response response = connection.exchange(kPing);
    micros.push_back(seconds_since(begin) * 1e6);
    if (response.status != 200) die("ping answered " + std::to_string(response.status));
    next += std::chrono::microseconds(interval_us);
    std::this_thread::sleep_until(next);
  }
  std::printf("count %zu\np50_us %.1f\np99_us %.1f\nmax_us %.1f\n", micros.size(), percentile(micros, 0.5),
              percentile(micros, 0.99), percentile(micros, 1.0));
  return 0;
}

int ping_during_starts(unsigned short port, const std::string& first, const std::string& second, int interval_us) {
  Connection pinger(port);
  pinger.exchange(kPing);
  std::atomic<int> running{2};
  std::vector<double> start_seconds(2);
  auto hash = [&](int index, const std::string& path) {
    Connection connection(port);
    const auto begin = Clock::now();
    connection.exchange(start_request(path, ""));
    start_seconds[static_cast<std::size_t>(index)] = seconds_since(begin);
    --running;
  };
  std::thread first_start(hash, 0, first);
  std::thread second_start(hash, 1, second);
  std::vector<double> micros;
  auto next = Clock::now();
  while (running > 0) {
    const auto begin = Clock::now();
    const Response response = pinger.exchange(kPing);
    micros.push_back(seconds_since(begin) * 1e6);
    if (response.status != 200) die("ping answered " + std::to_string(response.status));
    next += std::chrono::microseconds(interval_us);
    std::this_thread::sleep_until(next);
  }
  first_start.join();
  second_start.join();
  std::printf("count %zu\np50_us %.1f\np99_us %.1f\nmax_us %.1f\nstart1_s %.3f\nstart2_s %.3f\n", micros.size(),
              percentile(micros, 0.5), percentile(micros, 0.99), percentile(micros, 1.0), start_seconds[0],
              start_seconds[1]);
  return 0;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The bare hashing loop, to tell the cost of the read size apart from the service's own.
int hash_loop(const std::string& path, std::size_t size) {
  std::vector<unsigned char> buffer(size);
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  const auto begin = Clock::now();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + path);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), size);
    if (got < 0) die("read");
    if (got == 0) break;
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(got));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  ::close(fd);
  const double wall = seconds_since(begin);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("wall_s %.4f\ncpu_s %.4f\n", wall, cpu_seconds(after) - cpu_seconds(before));
  return 0;
}

int cpu_of(char** argv) {
  const auto begin = Clock::now();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ) != 0) die(std::string("cannot run ") + argv[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    die(std::string(argv[0]) + " failed");
  }
  std::printf("wall_s %.4f\ncpu_s %.4f\n", seconds_since(begin), cpu_seconds(usage));
  return 0;
}

int hold(unsigned short port, int count) {
  std::vector<std::unique_ptr<Connection>> connections;
  connections.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    connections.push_back(std::make_unique<Connection>(port));
    if (connections.back()->exchange(kPing).status != 200) die("ping failed");
  }
  std::printf("ready %d\n", count);
  std::fflush(stdout);
  char scratch[64];
  while (::read(0, scratch, sizeof scratch) > 0) {
  }
  return 0;
}

unsigned short port_of(const char* text) { return static_cast<unsigned short>(std::atoi(text)); }

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "start-timed" && argc == 5) return start_timed(port_of(argv[2]), argv[3], std::atoi(argv[4]));
  if (command == "launch" && argc == 6) {
    return time_starts(port_of(argv[2]), argv[3], argv[4], std::atoi(argv[5]), true);
  }
  if (command == "refused" && argc == 5) return time_starts(port_of(argv[2]), argv[3], "", std::atoi(argv[4]), false);
  if (command == "launch-reference" && argc == 5) return launch_reference(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "launch-reference-handed" && argc == 5) {
    return launch_reference_handed(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (command == "launch-reference-piped" && argc == 5) {
    return launch_reference_piped(argv[2], argv[3], std::atoi(argv[4]));
  }
  if (command == "ping-probe" && argc == 5) return ping_probe(port_of(argv[2]), std::atof(argv[3]), std::atoi(argv[4]));
  if (command == "ping-during-starts" && argc == 6) {
    return ping_during_starts(port_of(argv[2]), argv[3], argv[4], std::atoi(argv[5]));
  }
  if (command == "hash-loop" && argc == 4) return hash_loop(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (command == "cpu-of" && argc >= 3) return cpu_of(argv + 2);
  if (command == "hold" && argc == 4) return hold(port_of(argv[2]), std::atoi(argv[3]));
  if (command == "handover" && argc == 5) return handover(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: see the comment at the top of bench_driver.cpp\n");
  return 2;
}
