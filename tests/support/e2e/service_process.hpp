#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace varnu::testing {

inline constexpr unsigned short kServicePort = 48732;

// What a finished child process left behind.
struct ProcessOutcome {
  bool exited = false;  // false: killed by a signal
  int exit_code = -1;
  int signal = 0;
  std::string standard_error;
};

// The service executable running as a child of the test, with its standard error captured in a file.
class ServiceProcess {
 public:
  explicit ServiceProcess(std::string executable, std::vector<std::string> environment = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  // True once 127.0.0.1:48732 accepts connections (within the timeout) while the process is alive.
  bool wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the process to end by itself; nullopt when it is still running after the timeout.
  std::optional<ProcessOutcome> wait_for_exit(std::chrono::milliseconds timeout);
  // Sends the signal and waits for the end.
  std::optional<ProcessOutcome> stop(int signal, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  std::string read_standard_error() const;

  pid_t pid_ = -1;
  std::string stderr_path_;
};

// Runs a shell command and returns what it wrote to standard output (standard error goes to the test log).
struct CommandResult {
  int exit_code = -1;
  std::string output;
};
CommandResult run_command(const std::string& command);

// A response as read off the wire.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  std::size_t count(std::string_view name) const;
};

// Sends bytes on a new connection to the service and reads until the peer closes or `responses` complete
// HTTP/1.x responses arrived (bodies framed by Content-Length), within the timeout.
std::vector<RawResponse> exchange_raw(const std::string& request_bytes, std::size_t responses = 1,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Parses HTTP/1.x responses, each framed by Content-Length (replies to HEAD have none), from the bytes.
// Stops at the first incomplete one.
std::vector<RawResponse> parse_responses(std::string_view bytes, bool replies_to_head = false);

// Connects to the service; -1 on failure. The caller owns the descriptor. receive_buffer > 0 sets the socket's
// receive buffer before connecting.
int connect_to_service(int receive_buffer = 0);

}  // namespace varnu::testing
