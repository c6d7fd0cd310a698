// Drives Wine from Linux for the end-to-end tests of the Windows executable: child processes with bounded
// waits, a private Wine prefix with a persistent wineserver, the scm_control tool, and HTTP requests with curl.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace varnu::wine_test {

using namespace std::chrono_literals;

struct RunResult {
  bool timed_out = false;
  int exit_code = -1;  // the exit status, or -1 when killed by a signal or timed out
  std::string out;
  std::string err;
};

// Runs argv with extra environment variables, its standard output and error going to files (not pipes: Wine
// programs started as a side effect, such as services.exe, inherit them and would hold a pipe open forever).
// Kills the child when the timeout passes.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env = {}, const std::filesystem::path& stderr_file = {});

// Parsed key=value lines of scm_control's output.
struct ScmReport {
  RunResult run;
  std::map<std::string, std::string> values;
  std::optional<unsigned long> number(const std::string& key) const;
  std::string text() const;  // for failure messages
};

// A Wine prefix of its own with a persistent wineserver; everything started in it ends with the session.
class WineSession {
 public:
  WineSession();
  ~WineSession();
  WineSession(const WineSession&) = delete;
  WineSession& operator=(const WineSession&) = delete;

  // Creates the prefix, starts the persistent wineserver and, through the first wine command, services.exe,
  // whose standard error (inherited by the services it starts) goes to services_log().
  // Returns an empty text on success, else what went wrong.
  std::string start();
  // Kills every process of the prefix and waits for the wineserver to end. Safe to call more than once.
  void stop();

  RunResult wine(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) const;
  ScmReport scm(std::vector<std::string> args, std::chrono::milliseconds timeout = 60s) const;

  const std::filesystem::path& prefix() const { return prefix_; }
  std::filesystem::path services_log() const { return root_ / "services-stderr.log"; }
  std::chrono::milliseconds prefix_creation_time() const { return prefix_creation_time_; }

 private:
  std::filesystem::path root_;
  std::filesystem::path prefix_;
  bool server_started_ = false;
  std::chrono::milliseconds prefix_creation_time_{0};
};

// Paths and constants of the Windows build under test.
struct WindowsBuild {
  std::filesystem::path service_exe;  // VARNU_WINE_SERVICE_EXE overrides
  std::filesystem::path scm_control_exe;
  std::string allowed_digest;  // VARNU_WINE_EXPECTED_DIGEST overrides; else read from the build's generated source
  static WindowsBuild locate();
  static std::filesystem::path directory();
};

// Z:\ path of a Linux path, as Wine sees it.
std::string windows_path(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);

// An HTTP exchange with curl against 127.0.0.1.
struct HttpResult {
  RunResult run;
  int status = 0;
  std::string http_version;
  std::string headers;
  std::string body;
};
HttpResult curl_get(const std::string& path, const std::vector<std::string>& protocol_args);
// Any method; a body, when given, is sent byte for byte from a file with Content-Type application/json.
HttpResult curl_request(const std::string& method, const std::string& path,
                        const std::optional<std::string>& json_body = std::nullopt,
                        const std::vector<std::string>& protocol_args = {});
// The value of a header (name case-insensitive) in the last reply of curl's dumped headers.
std::optional<std::string> header_value(const std::string& headers, const std::string& name);

// True when a TCP connection to 127.0.0.1:port is accepted.
bool port_accepts(int port);
// Polls until port_accepts(port) equals wanted or the timeout passes; returns the final state == wanted.
bool wait_for_port(int port, bool wanted, std::chrono::milliseconds timeout);

// Polls until nothing has accepted connections on 127.0.0.1:port for `quiet` in a row, or the timeout passes.
// Suites that start a service per test leave the port free only for moments between their tests.
bool wait_for_port_quiet(int port, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

// A listening socket on 127.0.0.1:port held by this process; invalid when the bind failed.
class PortHolder {
 public:
  explicit PortHolder(int port);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;
  bool holding() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace varnu::wine_test
