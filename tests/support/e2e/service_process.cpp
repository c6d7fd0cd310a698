/*
 * Starts the service executable as a child process for end-to-end tests and talks to it at the
 * byte level. ServiceProcess spawns the executable with the current environment plus extra
 * entries, and with its standard error in a temporary file. It then waits for the port to accept,
 * waits for exit, or stops the child by signal; the destructor kills a child that is still
 * unreaped. parse_responses splits a byte stream into HTTP/1.1 responses, and exchange_raw and
 * RawPeer::http1_status use it to decide when enough has arrived.
 */
#include "support/e2e/service_process.hpp"

#include "support/loopback_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// The POSIX headers need not declare environ, so it is declared here to copy the current
// environment.
extern char** environ;

namespace varnu::testing {
namespace {

std::string to_lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char keeps bytes above 0x7f out of std::tolower's undefined negative
  // range.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

}  // namespace

// The child gets only argv[0], and the parent's environment with `environment` appended after it.
ServiceProcess::ServiceProcess(std::string executable, std::vector<std::string> environment) {
  char path_template[] = "/tmp/varnu-service-stderr-XXXXXX";
  const int stderr_fd = ::mkstemp(path_template);
  stderr_path_ = path_template;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard error becomes the temporary file, and the original descriptor is closed
  // in the child after the dup.
  posix_spawn_file_actions_adddup2(&actions, stderr_fd, STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, stderr_fd);

  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry; ++entry) env_strings.emplace_back(*entry);
  // Extra entries go after the inherited ones, in the order given.
  env_strings.insert(env_strings.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& entry : env_strings) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {executable.data(), nullptr};
  // pid_ is -1 when the spawn failed, and each member below checks pid_ before using it.
  if (posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(stderr_fd);
}

// A child not yet reaped is killed and reaped; the stderr file is removed either way.
ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(stderr_path_.c_str());
}

int connect_to_service(int receive_buffer) { return connect_to_loopback(kServicePort, receive_buffer); }

bool ServiceProcess::wait_until_serving(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Gives up at once when there is no child, or when waitpid reports that it ended or failed.
    // One successful connection is enough, and it is closed straight away.
    if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
    const int fd = connect_to_service();
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Polls every 10 ms. Once the child is reaped, pid_ becomes -1 so the destructor and stop leave it
// alone. The outcome carries the exit code (-1 if the child did not exit normally), the
// terminating signal (0 if none) and the whole of standard error.
std::optional<ProcessOutcome> ServiceProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      pid_ = -1;
      ProcessOutcome outcome;
      outcome.exited = WIFEXITED(status);
      outcome.exit_code = outcome.exited ? WEXITSTATUS(status) : -1;
      outcome.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      outcome.standard_error = read_standard_error();
      return outcome;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With no child, it returns nullopt without sending anything.
std::optional<ProcessOutcome> ServiceProcess::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  ::kill(pid_, signal);
  return wait_for_exit(timeout);
}

std::string ServiceProcess::read_standard_error() const {
  std::ifstream file(stderr_path_, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Runs the command through the shell and collects all of its standard output. The exit code is -1
// when the shell did not exit normally; if popen fails, the default-constructed result comes back.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char chunk[4096];
  std::size_t read = 0;
  while ((read = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) result.output.append(chunk, read);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Returns the first header with exactly this name; names are stored lowercased, so the lookup
// needs a lowercase name.
std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::size_t RawResponse::count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& header) { return header.first == name; }));
}

// Parses back-to-back responses from the start of bytes and stops at the first one whose head or
// body is incomplete, leaving that one out. For "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"
// it returns one response with status 200 and body hi. With only "h" of the body received, it
// returns none.
std::vector<RawResponse> parse_responses(std::string_view bytes, bool replies_to_head) {
  std::vector<RawResponse> responses;
  while (!bytes.empty()) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    std::istringstream head{std::string(bytes.substr(0, head_end))};
    RawResponse response;
    std::string line;
    std::getline(head, line);
    const std::size_t space = line.find(' ');
    if (space == std::string::npos) break;
    // The status is the number after the first space; atoi stops at the space that follows it.
    response.status = std::atoi(line.c_str() + space + 1);
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      // Leading spaces of the value are dropped, and the header name is lowercased on the next
      // line.
      value.erase(0, value.find_first_not_of(' '));
      response.headers.emplace_back(to_lower(line.substr(0, colon)), value);
    }
    // A missing Content-Length means an empty body.
    const std::size_t length = std::stoul(response.header("content-length").value_or("0"));
    // Interim responses (100 Continue) carry no body.
    const bool interim = (response.status >= 100 && response.status < 200) || replies_to_head;
    const std::size_t body_start = head_end + 4;
    if (!interim && bytes.size() < body_start + length) break;
    if (!interim) response.body = std::string(bytes.substr(body_start, length));
    // A body-less response consumes only its head, so the next response starts right after the
    // blank line.
    bytes.remove_prefix(body_start + (interim ? 0 : length));
    responses.push_back(std::move(response));
  }
  return responses;
}

// Opens a fresh connection, sends the whole request, then reads until at least `responses`
// complete responses parse, the deadline passes, or the service closes. It closes the connection
// and returns whatever parsed, which may be fewer than asked, or none when the connect failed.
std::vector<RawResponse> exchange_raw(const std::string& request_bytes, std::size_t responses,
                                      std::chrono::milliseconds timeout) {
  const int fd = connect_to_service();
  if (fd < 0) return {};
  std::size_t sent = 0;
  while (sent < request_bytes.size()) {
    const ssize_t written = ::send(fd, request_bytes.data() + sent, request_bytes.size() - sent, MSG_NOSIGNAL);
    // A failed send stops sending, but whatever the service answered is still read.
    if (written <= 0) break;
    sent += static_cast<std::size_t>(written);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (parse_responses(received).size() >= responses) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[8192];
    const ssize_t read = ::recv(fd, chunk, sizeof chunk, 0);
    if (read <= 0) break;
    received.append(chunk, static_cast<std::size_t>(read));
  }
  ::close(fd);
  return parse_responses(received);
}

}  // namespace varnu::testing
