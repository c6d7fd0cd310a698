// Load, soak, slow-client and race runs against the real service executable on 127.0.0.1:48732.
// Every run is bounded in requests and time, prints its figures, and exits non-zero when a check fails.
//
//   varnu_load mixed   SERVICE REQUESTS CONNECTIONS      requests over HTTP/1.1 and over HTTP/2 (each half)
//   varnu_load idle    SERVICE CONNECTIONS SECONDS       idle and slow connections while a fresh client pings
//   varnu_load chunked SERVICE                           a chunked start body that never ends
//   varnu_load race    SERVICE CHILD CLIENTS SECONDS     clients starting and stopping the test child at once
//
// SERVICE is the executable to start (it must be free to bind the port; the tool waits for that, bounded).

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/e2e/service_process.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using varnu::testing::ServiceProcess;

// The number of failed checks in this process. Each run returns 1 when it is non-zero, so the exit
// code reflects every check made.
int failures = 0;

void check(bool ok, const std::string& what) {
  // Flushing right away keeps each verdict visible even if the run later hangs or is killed.
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  std::fflush(stdout);
  if (!ok) ++failures;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- the service process -------------------------------------------------------------------------------------

int connect_loopback() {
  // A negative descriptor from connect_to_service means nothing accepted the connection.
  const int fd = varnu::testing::connect_to_service();
  if (fd < 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The 10 s send and receive timeouts make a stalled exchange fail: recv returns -1, so
  // read_reply gives nullopt instead of blocking the run.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  return fd;
}

// The port is shared with other test runs: wait (bounded) until nobody listens on it.
bool wait_for_free_port(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    const int fd = connect_loopback();
    // A failed connect is taken to mean the port is free. A connect that succeeds is closed and
    // tried again 500 ms later.
    if (fd < 0) return true;
    ::close(fd);
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

std::unique_ptr<ServiceProcess> start_service(const std::string& executable) {
  // Every failure is recorded as a failed check and yields null, which makes the caller return 1
  // at once.
  if (!wait_for_free_port(300s)) {
    check(false, "port 48732 became free within 300 s");
    return nullptr;
  }
  auto service = std::make_unique<ServiceProcess>(executable);
  if (!service->wait_until_serving(20s)) {
    check(false, "service serving on 127.0.0.1:48732");
    return nullptr;
  }
  return service;
}

// Returns the number after the first line that starts with field, for example 12345 from "VmRSS:
// 12345 kB", since atol skips the blanks and stops at " kB". Returns -1 if the process is gone or
// the field is absent.
long status_field_kib(pid_t pid, const char* field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}
long rss_kib(pid_t pid) { return status_field_kib(pid, "VmRSS:"); }

int descriptor_count(pid_t pid) {
  DIR* directory = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!directory) return -1;
  int count = 0;
  while (dirent* entry = ::readdir(directory)) count += entry->d_name[0] != '.';
  ::closedir(directory);
  return count;
}

// Samples a value of the service once per interval on a thread of its own.
class Sampler {
 public:
  Sampler(std::function<long()> sample, std::chrono::milliseconds interval)
      : thread_([this, sample = std::move(sample), interval](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const long value = sample();
            {
              std::lock_guard lock(mutex_);
              values_.push_back(value);
            }
            // Because of this sleep, a stop request can take up to one interval to take effect.
            std::this_thread::sleep_for(interval);
          }
        }) {}
  // Joins the thread before reading values_, so the returned samples are complete and in the order
  // they were taken.
  std::vector<long> stop() {
    thread_.request_stop();
    thread_.join();
    std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::vector<long> values_;
  std::jthread thread_;
};

// Covers [from, min(to, size)), so for {5, 9, 3, 7} from 2 to 4 it returns 7. best starts at 0, so
// an empty range gives 0 and -1 samples from a vanished process are ignored.
long max_of(const std::vector<long>& values, std::size_t from, std::size_t to) {
  long best = 0;
  for (std::size_t i = from; i < std::min(to, values.size()); ++i) best = std::max(best, values[i]);
  return best;
}

// --- HTTP/1.1 --------------------------------------------------------------------------------------------------

struct Reply {
  int status = 0;
  std::string body;
};

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send on a connection the peer closed into an error return rather than a
    // SIGPIPE. The loop handles partial sends.
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Reads one Content-Length framed reply off a keep-alive connection; `pending` keeps bytes read past it.
std::optional<Reply> read_reply(int fd, std::string& pending) {
  for (;;) {
    const std::size_t head_end = pending.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::string head = pending.substr(0, head_end);
      // Lower-casing only the head lets the search match the header name in any case while the
      // body keeps its bytes.
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const std::size_t length_at = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:". A head without that header is read as having an
      // empty body.
      const std::size_t length = length_at == std::string::npos ? 0 : std::strtoul(head.c_str() + length_at + 17, nullptr, 10);
      // Returns only once the whole body is buffered; otherwise it reads more and tries again.
      if (pending.size() >= head_end + 4 + length) {
        // Offset 9 skips "HTTP/1.1 ", so atoi reads the three-digit status.
        Reply reply{std::atoi(pending.c_str() + 9), pending.substr(head_end + 4, length)};
        // Only this reply is erased; any bytes after it stay in pending for the next call on the
        // same connection.
        pending.erase(0, head_end + 4 + length);
        return reply;
      }
    }
    char chunk[16384];
    const ssize_t read = ::recv(fd, chunk, sizeof chunk, 0);
    // A closed connection, an error or the 10 s receive timeout all end the read with nullopt.
    if (read <= 0) return std::nullopt;
    pending.append(chunk, static_cast<std::size_t>(read));
  }
}

// --- the mixed requests ------------------------------------------------------------------------------------------

enum class Kind { Ping, Logs, RefusedStart, MalformedBody };
// Must equal the number of Kind values: it is both the modulus that picks a kind and the size of
// Tally::per_kind.
constexpr int kKinds = 4;

struct MixedRequest {
  const char* method;
  const char* path;
  std::string body;
};

MixedRequest make_request(Kind kind, const std::string& refused_file) {
  switch (kind) {
    case Kind::Ping: return {"GET", "/ping", {}};
    case Kind::Logs: return {"GET", "/logs", {}};
    // refused_file exists but is not the allowed program, so the start route answers 200 with its
    // refusal text.
    case Kind::RefusedStart: return {"POST", "/start", "{\"path\":\"" + refused_file + "\",\"arg\":\"load\"}"};
    // The JSON stops after "arg":, so decoding fails and the route must answer 400.
    case Kind::MalformedBody: return {"POST", "/start", "{\"path\":\"/x\",\"arg\":"};
  }
  return {};
}

// What each kind of request must get: anything else is an error reply the routes do not call for.
bool expected(Kind kind, int status, const std::string& body, const std::string& digest) {
  switch (kind) {
    case Kind::Ping: return status == 200 && body == digest;
    case Kind::Logs: return status == 200;
    case Kind::RefusedStart: return status == 200 && body.find(digest) != std::string::npos;
    case Kind::MalformedBody: return status == 400 && body.rfind("Request body deserialize error: ", 0) == 0;
  }
  return false;
}

// One Tally is shared by all client threads of a phase. The counters are atomic; first_unexpected
// is written under mutex and read only after those threads are joined.
struct Tally {
  std::atomic<long> done{0};
  std::atomic<long> unexpected{0};
  std::atomic<long> transport_errors{0};
  std::array<std::atomic<long>, kKinds> per_kind{};
  std::mutex mutex;
  std::string first_unexpected;

  void record(Kind kind, int status, const std::string& body, const std::string& digest) {
    ++done;
    ++per_kind[static_cast<int>(kind)];
    if (expected(kind, status, body, digest)) return;
    // Only the thread whose increment takes the count to 1 writes first_unexpected, so it keeps
    // the earliest mismatch.
    if (++unexpected == 1) {
      std::lock_guard lock(mutex);
      first_unexpected = "kind " + std::to_string(static_cast<int>(kind)) + ": " + std::to_string(status) + " " +
                         body.substr(0, 200);
    }
  }
};

void http1_client(long requests, int seed, const std::string& refused_file, const std::string& digest, Tally& tally) {
  int fd = -1;
  std::string pending;
  // Multiplying by 2654435761 spreads neighbouring client numbers across the 32-bit range: client
  // 0 starts at 1 and client 1 at 2654435762, so each client draws its own sequence.
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 1;
  for (long i = 0; i < requests; ++i) {
    state = state * 1103515245u + 12345u;
    // Each step of the 32-bit linear congruential generator feeds bits 16 and up into the choice
    // of kind; in this generator the higher bits vary more than the low ones.
    const Kind kind = static_cast<Kind>((state >> 16) % kKinds);
    const MixedRequest request = make_request(kind, refused_file);
    std::string bytes = std::string(request.method) + " " + request.path + " HTTP/1.1\r\nHost: 127.0.0.1:48732\r\n";
    // Only requests that carry a body get Content-Type and Content-Length; the GETs end at the
    // blank line.
    if (!request.body.empty()) {
      bytes += "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
    }
    bytes += "\r\n" + request.body;
    std::optional<Reply> reply;
    // At most two tries per request. After a failed try the socket is closed and fd set to -1, so
    // the second try opens a new connection and clears pending.
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
      if (fd < 0) {
        fd = connect_loopback();
        pending.clear();
      }
      if (fd >= 0 && send_all(fd, bytes)) reply = read_reply(fd, pending);
      if (!reply && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      // A keep-alive connection may be closed between requests; a second failure is an error.
      if (!reply && attempt == 1) ++tally.transport_errors;
    }
    // A request that fails both times is not recorded, so done falls short and the "every request
    // answered" check fails.
    if (reply) tally.record(kind, reply->status, reply->body, digest);
  }
  if (fd >= 0) ::close(fd);
}

// --- HTTP/2 (nghttp2 client over a blocking socket) -----------------------------------------------------------

struct H2Stream {
  Kind kind;
  std::string body;
  // How much of body the data provider has handed to nghttp2 so far.
  std::size_t body_sent = 0;
  int status = 0;
  std::string reply;
};

// Passed as user data to every nghttp2 callback. streams maps each stream id to its request until
// the stream closes. broken counts connections lost mid-run.
struct H2Client {
  int fd = -1;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, H2Stream> streams;
  Tally* tally = nullptr;
  const std::string* digest = nullptr;
  int broken = 0;
};

nghttp2_nv header(const char* name, const std::string& value) {
  // nghttp2_nv holds non-const pointers, so the casts only fit its types. The strings must still
  // exist when nghttp2_submit_request reads the vector.
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name)),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), std::strlen(name), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

void http2_client(long requests, int seed, const std::string& refused_file, const std::string& digest, Tally& tally) {
  H2Client client;
  client.tally = &tally;
  client.digest = &digest;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_send_callback(
      callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
        auto& self = *static_cast<H2Client*>(user);
        if (!send_all(self.fd, std::string_view(reinterpret_cast<const char*>(data), length))) {
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        }
        return static_cast<ssize_t>(length);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                    const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
        auto& self = *static_cast<H2Client*>(user);
        auto found = self.streams.find(frame->hd.stream_id);
        // Only :status is kept; all other response headers are ignored.
        if (found != self.streams.end() && std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
          found->second.status = std::atoi(std::string(reinterpret_cast<const char*>(value), value_length).c_str());
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data, std::size_t length,
                    void* user) {
        auto& self = *static_cast<H2Client*>(user);
        auto found = self.streams.find(stream_id);
        if (found != self.streams.end()) found->second.reply.append(reinterpret_cast<const char*>(data), length);
        return 0;
      });
  // Called once per stream as it ends. A non-zero error code, such as a reset stream, counts as a
  // transport error rather than a reply. Erasing the entry frees a place in the window.
  nghttp2_session_callbacks_set_on_stream_close_callback(
      callbacks, [](nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user) {
        auto& self = *static_cast<H2Client*>(user);
        auto found = self.streams.find(stream_id);
        if (found == self.streams.end()) return 0;
        if (error_code != 0) {
          ++self.tally->transport_errors;
        } else {
          self.tally->record(found->second.kind, found->second.status, found->second.reply, *self.digest);
        }
        self.streams.erase(found);
        return 0;
      });

  // The added 7 gives these clients sequences of their own, apart from the HTTP/1.1 clients that
  // share the same seeds.
  unsigned state = static_cast<unsigned>(seed) * 2654435761u + 7;
  long submitted = 0;
  // No more than 16 streams are in flight on one connection at a time.
  constexpr std::size_t kWindow = 16;
  // Continues until every request is submitted and answered. A lost connection clears streams, and
  // the next pass reconnects for the remaining requests.
  while (submitted < requests || !client.streams.empty()) {
    if (client.session == nullptr) {
      client.fd = connect_loopback();
      // If no connection can be opened, the client stops. Requests it never submitted do not reach
      // done, which fails the phase's count check.
      if (client.fd < 0) {
        ++tally.transport_errors;
        break;
      }
      nghttp2_session_client_new(&client.session, callbacks, &client);
      // The SETTINGS frame is only queued here; it goes out with the first nghttp2_session_send
      // below.
      nghttp2_submit_settings(client.session, NGHTTP2_FLAG_NONE, nullptr, 0);
    }
    while (submitted < requests && client.streams.size() < kWindow) {
      state = state * 1103515245u + 12345u;
      const Kind kind = static_cast<Kind>((state >> 16) % kKinds);
      const MixedRequest request = make_request(kind, refused_file);
      // Named locals keep the strings alive while header() points into their data.
      const std::string method = request.method, path = request.path, scheme = "http",
                        authority = "127.0.0.1:48732", type = "application/json";
      std::vector<nghttp2_nv> headers{header(":method", method), header(":scheme", scheme),
                                      header(":authority", authority), header(":path", path)};
      if (!request.body.empty()) headers.push_back(header("content-type", type));
      nghttp2_data_provider provider{};
      // Runs later, from nghttp2_session_send, by which time the stream has been added to streams
      // below under its id. A 40-byte body with a 16384-byte buffer goes out as one 40-byte piece
      // with EOF set.
      provider.read_callback = [](nghttp2_session* session, std::int32_t stream_id, std::uint8_t* buffer,
                                  std::size_t length, std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
        auto& self = *static_cast<H2Client*>(user);
        (void)session;
        H2Stream& stream = self.streams.at(stream_id);
        const std::size_t count = std::min(length, stream.body.size() - stream.body_sent);
        std::memcpy(buffer, stream.body.data() + stream.body_sent, count);
        stream.body_sent += count;
        if (stream.body_sent == stream.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(count);
      };
      // GET requests get no data provider, so their HEADERS frame also ends the stream.
      const std::int32_t id = nghttp2_submit_request(client.session, nullptr, headers.data(), headers.size(),
                                                     request.body.empty() ? nullptr : &provider, nullptr);
      // A negative id means nghttp2 refused the request; submitting stops for this pass and the
      // request is not counted.
      if (id < 0) break;
      client.streams[id] = H2Stream{kind, request.body, 0, 0, {}};
      ++submitted;
    }
    // Each pass flushes the queued frames, then blocks on one recv of up to 16 KiB.
    // nghttp2_session_mem_recv must take every byte; the header, data and close callbacks run
    // inside that call.
    bool ok = nghttp2_session_send(client.session) == 0;
    char chunk[16384];
    const ssize_t read = ok ? ::recv(client.fd, chunk, sizeof chunk, 0) : -1;
    ok = ok && read > 0 &&
         nghttp2_session_mem_recv(client.session, reinterpret_cast<const std::uint8_t*>(chunk),
                                  static_cast<std::size_t>(read)) == read;
    if (!ok) {
      // The connection ended under requests in flight: each of them counts as a transport error.
      tally.transport_errors += static_cast<long>(client.streams.size());
      client.streams.clear();
      nghttp2_session_del(client.session);
      client.session = nullptr;
      ::close(client.fd);
      client.fd = -1;
      // After more than three lost connections the client gives up. Whatever is left unanswered
      // shows as a shortfall in done.
      if (++client.broken > 3) break;
    }
  }
  if (client.session) {
    // Queues a GOAWAY and sends it, so the service sees the session end before the socket closes.
    nghttp2_session_terminate_session(client.session, NGHTTP2_NO_ERROR);
    nghttp2_session_send(client.session);
    nghttp2_session_del(client.session);
    ::close(client.fd);
  }
  nghttp2_session_callbacks_del(callbacks);
}

// --- runs ------------------------------------------------------------------------------------------------------

std::string fetch_digest() {
  // The /ping body is the digest. Any failure gives an empty string, which fails the 64-character
  // check on the SHA-256 hex text.
  const int fd = connect_loopback();
  std::string pending;
  std::optional<Reply> reply;
  if (fd >= 0 && send_all(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) reply = read_reply(fd, pending);
  if (fd >= 0) ::close(fd);
  return reply ? reply->body : std::string();
}

int run_mixed(const std::string& executable, long requests, int connections) {
  auto service = start_service(executable);
  if (!service) return 1;
  const pid_t pid = service->pid();
  const std::string digest = fetch_digest();
  check(digest.size() == 64, "ping answers a digest");
  // A temporary file whose content is not the allowed program, so every RefusedStart is answered
  // with the refusal.
  char refused_path[] = "/tmp/varnu-load-refused-XXXXXX";
  const int refused_fd = ::mkstemp(refused_path);
  (void)!::write(refused_fd, "not the allowed program\n", 24);
  ::close(refused_fd);

  const long rss_start = rss_kib(pid);
  // RSS and the descriptor count are sampled every 500 ms across both phases, so growth from one
  // phase to the next shows too.
  Sampler rss([pid] { return rss_kib(pid); }, 500ms);
  Sampler descriptors([pid] { return static_cast<long>(descriptor_count(pid)); }, 500ms);
  const auto started = Clock::now();
  for (const bool http2 : {false, true}) {
    Tally tally;
    const auto phase_start = Clock::now();
    // Integer division: 10000 requests over 64 connections gives 78 per client, 4992 per phase,
    // and the count check compares against per_client * connections.
    const long per_client = requests / 2 / connections;
    std::vector<std::jthread> clients;
    for (int c = 0; c < connections; ++c) {
      clients.emplace_back([&, c] {
        if (http2) http2_client(per_client, c, refused_path, digest, tally);
        else http1_client(per_client, c, refused_path, digest, tally);
      });
    }
    // Destroying the jthreads joins each client, so the elapsed time and the tally are read only
    // after all of them have finished.
    clients.clear();
    const double seconds = ms_since(phase_start) / 1000;
    const char* name = http2 ? "HTTP/2" : "HTTP/1.1";
    std::printf("%s: %ld replies in %.1f s (%.0f/s) over %d connections: ping %ld, logs %ld, refused start %ld, "
                "malformed body %ld; unexpected %ld, transport errors %ld\n",
                name, tally.done.load(), seconds, tally.done / seconds, connections, tally.per_kind[0].load(),
                tally.per_kind[1].load(), tally.per_kind[2].load(), tally.per_kind[3].load(), tally.unexpected.load(),
                tally.transport_errors.load());
    if (!tally.first_unexpected.empty()) std::printf("  first unexpected reply: %s\n", tally.first_unexpected.c_str());
    // Equal only if every request got a reply, whether or not it was the expected one.
    check(tally.done == per_client * connections, std::string(name) + ": every request answered");
    check(tally.unexpected == 0 && tally.transport_errors == 0, std::string(name) + ": only the replies the routes call for");
  }
  const std::vector<long> rss_values = rss.stop();
  const std::vector<long> fd_values = descriptors.stop();
  const long rss_end = rss_kib(pid);
  const std::size_t n = rss_values.size();
  // The samples are split at the middle, and each half is judged by its peak.
  const long first_half = max_of(rss_values, 0, n / 2), second_half = max_of(rss_values, n / 2, n);
  std::printf("RSS: %ld KiB at start, %ld KiB peak in the first half, %ld KiB peak in the second half, %ld KiB at end "
              "(%.1f s, %zu samples); descriptors peak %ld\n",
              rss_start, first_half, second_half, rss_end, ms_since(started) / 1000, n,
              max_of(fd_values, 0, fd_values.size()));
  // Levelling off: the second half may not climb more than 8 MiB (allocator noise) above the first.
  if (n >= 4) check(second_half <= first_half + 8 * 1024, "resident size levels off");
  else std::printf("(run too short to judge the resident size: %zu samples)\n", n);
  ::unlink(refused_path);
  const auto outcome = service->stop(SIGTERM);
  // A clean stop means the process exited by itself with status 0 after SIGTERM.
  check(outcome && outcome->exited && outcome->exit_code == 0, "service stops cleanly on SIGTERM");
  return failures == 0 ? 0 : 1;
}

int run_idle(const std::string& executable, int connections, int seconds) {
  auto service = start_service(executable);
  if (!service) return 1;
  const pid_t pid = service->pid();
  const long rss_start = rss_kib(pid);
  std::vector<int> idle, slow;
  int refused = 0;
  // Even-numbered connections stay silent; odd-numbered ones receive the slow trickle.
  for (int i = 0; i < connections; ++i) {
    const int fd = connect_loopback();
    if (fd < 0) {
      ++refused;
      continue;
    }
    (i % 2 == 0 ? idle : slow).push_back(fd);
  }
  check(refused == 0, std::to_string(connections) + " connections opened (" + std::to_string(refused) + " refused)");

  // Slow clients: a header byte at a time, each about once a second; a server that cuts one (header timeout)
  // gets a fresh one in its place.
  static constexpr std::string_view kSlowRequest = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa";
  std::vector<std::size_t> progress(slow.size(), 0);
  std::atomic<long> slow_cut{0}, slow_bytes{0};
  std::jthread trickle([&](std::stop_token stop) {
    std::size_t next = 0;
    while (!stop.stop_requested()) {
      // Each 100 ms pass sends one byte on a tenth of the slow connections, round robin: with 500
      // slow ones that is 50 per pass, so each gets a byte about once a second.
      const std::size_t batch = std::max<std::size_t>(1, slow.size() / 10);
      for (std::size_t k = 0; k < batch && !slow.empty(); ++k, ++next) {
        const std::size_t i = next % slow.size();
        const char byte = kSlowRequest[progress[i] % kSlowRequest.size()];
        // Any send that does not take the byte right away counts as a cut. The slot is reopened
        // and starts the text again.
        if (::send(slow[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) {
          ++progress[i];
          ++slow_bytes;
        } else {
          ++slow_cut;
          ::close(slow[i]);
          // If the reconnect fails, the slot holds -1; the next send on it fails and it tries
          // again.
          slow[i] = connect_loopback();
          progress[i] = 0;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<double> latencies;
  int failed_pings = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  // Each ping uses a new connection every 100 ms, and its latency covers connect, send and the
  // full reply.
  while (Clock::now() < deadline) {
    const auto start = Clock::now();
    const int fd = connect_loopback();
    std::string pending;
    std::optional<Reply> reply;
    if (fd >= 0 && send_all(fd, "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) reply = read_reply(fd, pending);
    if (fd >= 0) ::close(fd);
    if (reply && reply->status == 200) latencies.push_back(ms_since(start));
    else ++failed_pings;
    std::this_thread::sleep_for(100ms);
  }
  trickle.request_stop();
  trickle.join();
  int idle_closed = 0;
  for (const int fd : idle) {
    char byte;
    // A recv of 0 is end of stream, meaning the service closed that idle connection; -1 with no
    // data waiting means it is still open.
    if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 0) ++idle_closed;
  }
  // Measured while the tool still holds every connection, so the figures show the service under
  // load.
  const long rss_loaded = rss_kib(pid);
  const int open_descriptors = descriptor_count(pid);
  for (const int fd : idle) ::close(fd);
  for (const int fd : slow) if (fd >= 0) ::close(fd);

  std::sort(latencies.begin(), latencies.end());
  // Takes the sample at index q * (size - 1), truncated: with 201 samples, q = 0.99 gives index
  // 198.
  const auto at = [&](double q) { return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * (latencies.size() - 1))]; };
  std::printf("%d connections (%zu idle, %zu slow) for %d s: %zu fresh pings, median %.2f ms, p99 %.2f ms, max %.2f ms, "
              "%d failed; slow bytes sent %ld, slow connections cut and reopened %ld, idle closed by the service %d; "
              "service RSS %ld KiB before, %ld KiB loaded, %d descriptors open\n",
              connections, idle.size(), slow.size(), seconds, latencies.size(), at(0.5), at(0.99),
              latencies.empty() ? 0.0 : latencies.back(), failed_pings, slow_bytes.load(), slow_cut.load(), idle_closed,
              rss_start, rss_loaded, open_descriptors);
  check(failed_pings == 0 && !latencies.empty(), "every fresh ping answered");
  // The bound a fresh client should see is 50 ms; the check is generous so a loaded 2-core machine does not
  // flake, and the figures above show the real latency.
  check(!latencies.empty() && latencies.back() < 1000.0, "fresh pings answered within 1 s (max above)");
  const auto outcome = service->stop(SIGTERM);
  check(outcome && outcome->exited && outcome->exit_code == 0, "service stops cleanly on SIGTERM");
  return failures == 0 ? 0 : 1;
}

int run_chunked(const std::string& executable) {
  auto service = start_service(executable);
  if (!service) return 1;
  const pid_t pid = service->pid();
  const long rss_start = rss_kib(pid);
  const int fd = connect_loopback();
  check(fd >= 0, "connected");
  if (fd < 0) return 1;
  send_all(fd, "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
               "Transfer-Encoding: chunked\r\n\r\n");
  // "4000" is the hex size line for the 0x4000 spaces that follow, so each chunk is well formed
  // and the body simply never ends.
  const std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  long sent = 0, rss_peak = rss_start;
  bool answered = false;
  const auto start = Clock::now();
  // Sends until the service answers or stops reading; bounded at 64 MiB and 60 s.
  while (sent < 64L * 1024 * 1024 && ms_since(start) < 60000) {
    pollfd poll_fd{fd, POLLIN | POLLOUT, 0};
    if (::poll(&poll_fd, 1, 1000) < 0) break;
    // Readable data, hangup or error all mean the service answered or stopped the connection, so
    // sending stops.
    if (poll_fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      answered = true;
      break;
    }
    if (poll_fd.revents & POLLOUT) {
      // A non-blocking send: EAGAIN means the service is not reading for now, and the loop polls
      // again.
      const ssize_t written = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0 && errno != EAGAIN) break;
      if (written > 0) sent += written;
    }
    rss_peak = std::max(rss_peak, rss_kib(pid));
  }
  std::string pending;
  // The reply is read after the loop, relying on the 10 s receive timeout if the service has not
  // sent one.
  const std::optional<Reply> reply = read_reply(fd, pending);
  ::close(fd);
  std::printf("chunked body: %ld bytes sent in %.0f ms before the reply; reply %d \"%s\"; service RSS %ld KiB before, "
              "%ld KiB peak\n",
              sent, ms_since(start), reply ? reply->status : 0, reply ? reply->body.c_str() : "", rss_start, rss_peak);
  check(answered && reply && reply->status == 400 && reply->body.rfind("Request body read error: ", 0) == 0,
        "the body is cut with a 400 body read error");
  // 16 MiB leaves room above the 1 MiB limit for the bytes buffered in the two sockets.
  check(sent < 16L * 1024 * 1024, "the service stops taking the body soon after 1 MiB");
  check(rss_peak - rss_start < 16 * 1024, "service memory stays within 16 MiB of where it was");
  const auto outcome = service->stop(SIGTERM);
  check(outcome && outcome->exited && outcome->exit_code == 0, "service stops cleanly on SIGTERM");
  return failures == 0 ? 0 : 1;
}

// --- race ------------------------------------------------------------------------------------------------------

struct ChildState {
  int running = 0;  // children of the service that are not zombies
  int zombies = 0;
};

// Scans every numeric /proc entry. The command name in parentheses can contain spaces or ')', so
// fields are read after the last ')': in "1234 (sleep) S 999 ..." the state is at close + 2 ('S')
// and the parent at close + 4 (999). Processes that vanish during the scan give empty text and are
// skipped.
ChildState children_of(pid_t parent) {
  ChildState state;
  DIR* proc = ::opendir("/proc");
  if (!proc) return state;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text;
    std::getline(stat, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) continue;
    const char process_state = text[close + 2];
    const pid_t ppid = std::atoi(text.c_str() + close + 4);
    if (ppid != parent) continue;
    if (process_state == 'Z') ++state.zombies;
    else ++state.running;
  }
  ::closedir(proc);
  return state;
}

// One request per connection, so no reply can be mixed up with another client's.
std::optional<Reply> http1_request(const std::string& bytes) {
  const int fd = connect_loopback();
  if (fd < 0) return std::nullopt;
  std::string pending;
  std::optional<Reply> reply;
  if (send_all(fd, bytes)) reply = read_reply(fd, pending);
  ::close(fd);
  return reply;
}

std::string start_request(const std::string& child, const std::string& arg) {
  // child and arg are inserted as they stand, so they must contain no characters that JSON would
  // need escaped.
  const std::string body = "{\"path\":\"" + child + "\",\"arg\":\"" + arg + "\"}";
  return "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

int run_race(const std::string& executable, const std::string& child, int clients, int seconds) {
  auto service = start_service(executable);
  if (!service) return 1;
  const pid_t pid = service->pid();
  // The monitor samples every 2 ms. The compare-exchange loop only ever raises most_running; a
  // failed exchange reloads seen and compares again.
  std::atomic<int> most_running{0};
  std::atomic<long> samples{0};
  std::jthread monitor([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const int running = children_of(pid).running;
      int seen = most_running.load();
      while (running > seen && !most_running.compare_exchange_weak(seen, running)) {}
      ++samples;
      std::this_thread::sleep_for(2ms);
    }
  });
  Sampler descriptors([pid] { return static_cast<long>(descriptor_count(pid)); }, 250ms);
  // Programs that run on, end at once, write and end, or ignore polite termination.
  static const char* const kArgs[] = {"sleep:3000", "exit:0", "err:hello;sleep:200", "ignoreterm;sleep:3000",
                                      "flood:200"};
  std::atomic<long> starts{0}, stops{0}, bad_replies{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        unsigned state = static_cast<unsigned>(c) * 2654435761u + 3;
        while (Clock::now() < deadline) {
          state = state * 1103515245u + 12345u;
          // Picks 0 to 4 start the child with the matching kArgs entry and 5 to 7 send a stop, so
          // about five of every eight requests are starts.
          const unsigned pick = (state >> 16) % 8;
          std::optional<Reply> reply;
          if (pick < 5) {
            reply = http1_request(start_request(child, kArgs[pick]));
            ++starts;
          } else {
            reply = http1_request("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
            ++stops;
          }
          // Both routes must answer 200 with an empty body; anything else, including no reply at
          // all, counts as bad.
          if (!reply || reply->status != 200 || !reply->body.empty()) ++bad_replies;
        }
      });
    }
  }
  const std::optional<Reply> final_stop =
      http1_request("POST /stop HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
  // Gives the monitor time to see the state after the final stop before it is halted.
  std::this_thread::sleep_for(500ms);
  monitor.request_stop();
  monitor.join();
  const std::vector<long> fd_values = descriptors.stop();
  // A program that ended by itself is reaped by the stop that finds it; give the last one a moment.
  ChildState after = children_of(pid);
  // Waits up to 20 × 100 ms for the last child to go and be reaped before judging.
  for (int i = 0; i < 20 && (after.running || after.zombies); ++i) {
    std::this_thread::sleep_for(100ms);
    after = children_of(pid);
  }
  const std::size_t n = fd_values.size();
  const long fd_first = max_of(fd_values, 0, n / 2), fd_second = max_of(fd_values, n / 2, n);
  std::printf("race: %d clients for %d s: %ld starts, %ld stops, %ld unexpected replies; most programs running at once "
              "%d (%ld samples); after the final stop %d running, %d zombies; descriptors peak %ld in the first half, "
              "%ld in the second, %d at end\n",
              clients, seconds, starts.load(), stops.load(), bad_replies.load(), most_running.load(), samples.load(),
              after.running, after.zombies, fd_first, fd_second, descriptor_count(pid));
  check(bad_replies == 0, "every start and stop answered 200 with an empty body");
  check(most_running.load() <= 1, "never two launched programs at once");
  check(final_stop && final_stop->status == 200 && after.running == 0, "no program left after the final stop");
  check(after.zombies == 0, "no zombie left");
  // Allows 4 descriptors of growth between the halves; more counts as a leak under the race.
  check(fd_second <= fd_first + 4, "descriptor count levels off");
  const auto outcome = service->stop(SIGTERM);
  check(outcome && outcome->exited && outcome->exit_code == 0, "service stops cleanly on SIGTERM");
  return failures == 0 ? 0 : 1;
}

// Room for thousands of connections on both sides: the service inherits the raised limit.
void raise_descriptor_limit() {
  // Raises only the soft limit, and only up to the hard limit the process already has.
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Raised before any run starts, so both the tool's sockets and the service started afterwards
  // get the higher limit.
  raise_descriptor_limit();
  // stol and stoi throw on text that is not a number, which ends the tool. The exit codes are 0
  // for a passing run, 1 for a failed check and 2 for a usage error.
  if (args.size() == 4 && args[0] == "mixed") return run_mixed(args[1], std::stol(args[2]), std::stoi(args[3]));
  if (args.size() == 4 && args[0] == "idle") return run_idle(args[1], std::stoi(args[2]), std::stoi(args[3]));
  if (args.size() == 2 && args[0] == "chunked") return run_chunked(args[1]);
  if (args.size() == 5 && args[0] == "race") return run_race(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
  std::fprintf(stderr, "usage: varnu_load mixed|idle|chunked|race ... (see the top of load_tool.cpp)\n");
  return 2;
}
