/*
 * Implements the harness declared in wine_harness.hpp. run forks a child with standard input from
 * /dev/null and standard output and error sent to files, polls it until it exits or the deadline
 * passes, then reads the files back. WineSession::start sets the Wine environment and the
 * SIGINT/SIGTERM handlers for the whole test process, builds the prefix, makes the wineserver
 * persistent and starts services.exe with its standard error in services_log(); stop, called by
 * the destructor, undoes this. scm and curl_request both go through run and parse the child's
 * standard output. The port helpers poll connection attempts at fixed intervals.
 */
#include "wine_harness.hpp"

#include "support/loopback_connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace varnu::wine_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The wineserver to kill when the test process is interrupted; set while a session runs.
const char* g_interrupt_kill_prefix = nullptr;

// Kills the prefix's wineserver with "-k" in a forked child and waits for it, so an interrupted
// run does not leave the prefix's Wine processes running.
extern "C" void kill_wine_on_signal(int sig) {
  if (g_interrupt_kill_prefix) {
    // fork and exec are async-signal-safe; WINEPREFIX is already in this process's environment.
    pid_t pid = fork();
    if (pid == 0) {
      execl(VARNU_WINESERVER_PROGRAM, VARNU_WINESERVER_PROGRAM, "-k", static_cast<char*>(nullptr));
      // 127 reports a failed exec; _exit keeps the child from running the parent's atexit handlers
      // or flushing its stdio buffers.
      _exit(127);
    }
    if (pid > 0) waitpid(pid, nullptr, 0);
  }
  // Restoring the default action before re-raising makes the process end by the same signal
  // instead of entering this handler again.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Only the unique name is wanted: the descriptor is closed at once and the empty file is left for
// the caller to fill and remove. Throws when mkstemp fails.
fs::path make_temp_file() {
  std::string templ = (fs::temp_directory_path() / "varnu-wine-io-XXXXXX").string();
  int fd = mkstemp(templ.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed: " + std::string(std::strerror(errno)));
  close(fd);
  return templ;
}

// An unset variable and one set to the empty string both give the fallback.
std::string env_or(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? value : fallback;
}

}  // namespace

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
              const std::map<std::string, std::string>& env, const fs::path& stderr_file) {
  RunResult result;
  const fs::path out_file = make_temp_file();
  // With a caller's stderr_file, standard error is appended to it and the file is kept, so
  // result.err stays empty; services_log() needs this because services.exe keeps writing there
  // after run returns.
  const fs::path err_file = stderr_file.empty() ? make_temp_file() : stderr_file;

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed: " + std::string(std::strerror(errno)));
  if (pid == 0) {
    // The output file already exists from mkstemp, so it is only truncated; a caller's stderr file
    // may not exist yet, hence O_CREAT and O_APPEND.
    int in = open("/dev/null", O_RDONLY);
    int out = open(out_file.c_str(), O_WRONLY | O_TRUNC);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // 126 marks a failed redirection, kept apart from 127 for a failed exec.
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Set in the child only, on top of the inherited environment that carries WINEPREFIX and the
    // other variables from WineSession::start.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // argv must not be empty, since args[0] is the program that execvp looks up on PATH.
    execvp(args[0], args.data());
    _exit(127);
  }

  const auto deadline = Clock::now() + timeout;
  int status = 0;
  for (;;) {
    // A non-blocking wait every 20 ms lets the deadline be checked; a 60 s timeout allows about
    // 3000 polls.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    // EINTR means a signal interrupted the wait, so it retries; any other error stops waiting.
    if (r < 0 && errno != EINTR) break;
    if (Clock::now() >= deadline) {
      result.timed_out = true;
      // Only the direct child gets SIGKILL; Wine processes it started keep running until the
      // session stops.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // exit_code stays -1 after a timeout or a death by signal.
  if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  result.out = read_file(out_file);
  fs::remove(out_file);
  if (stderr_file.empty()) {
    result.err = read_file(err_file);
    fs::remove(err_file);
  }
  return result;
}

// A missing key or a value stoul cannot parse gives nullopt. Leading digits are enough ("12abc"
// gives 12), and "-1" wraps to ULONG_MAX.
std::optional<unsigned long> ScmReport::number(const std::string& key) const {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  try {
    return std::stoul(it->second);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string ScmReport::text() const {
  std::ostringstream s;
  s << "scm_control exit " << run.exit_code << (run.timed_out ? " (timed out)" : "") << "\n" << run.out;
  if (!run.err.empty()) s << "stderr: " << run.err;
  return s.str();
}

// mkdtemp creates the directory under a unique name; the prefix directory inside it is left for
// wineboot -i to create.
WineSession::WineSession() {
  std::string templ = (fs::temp_directory_path() / "varnu-wine-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
  root_ = templ;
  prefix_ = root_ / "prefix";
}

// Stopping first means no Wine process still writes into root_ while it is removed. Any value of
// VARNU_WINE_KEEP_PREFIX keeps the directory.
WineSession::~WineSession() {
  stop();
  if (!std::getenv("VARNU_WINE_KEEP_PREFIX")) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

// server_started_ is set before wineboot runs, so stop still kills the wineserver when a later
// step fails and start returns an error.
std::string WineSession::start() {
  // Every wine command of this process and its children works in this prefix, quietly, without Mono/Gecko.
  setenv("WINEPREFIX", prefix_.c_str(), 1);
  setenv("WINEDEBUG", "-all", 1);
  setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
  unsetenv("DISPLAY");
  g_interrupt_kill_prefix = prefix_.c_str();
  signal(SIGINT, kill_wine_on_signal);
  signal(SIGTERM, kill_wine_on_signal);
  server_started_ = true;

  const auto begin = Clock::now();
  RunResult boot = run({VARNU_WINEBOOT_PROGRAM, "-i"}, 120s);
  if (boot.timed_out || boot.exit_code != 0) return "wineboot -i failed (exit " + std::to_string(boot.exit_code) + "): " + boot.err;
  // Waits until the wineserver that wineboot started has ended, so the measured creation time
  // includes its shutdown.
  RunResult settle = run({VARNU_WINESERVER_PROGRAM, "-w"}, 120s);
  if (settle.timed_out) return "wineserver -w did not end after prefix creation";
  prefix_creation_time_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begin);

  // Without a persistent wineserver, Wine ends services.exe and its services shortly after the last
  // ordinary client exits.
  RunResult server = run({VARNU_WINESERVER_PROGRAM, "-p"}, 30s);
  if (server.timed_out || server.exit_code != 0) return "wineserver -p failed: " + server.err;

  // The first wine command starts services.exe, which hands its standard error on to the services it starts.
  // Unhandled exceptions (the fail-fast end among them) are reported there through Wine's err channel.
  RunResult first = run({VARNU_WINE_PROGRAM, "sc", "query", "VarnuClientHelperService"}, 60s,
                        {{"WINEDEBUG", "-all,err+seh"}}, services_log());
  // Only a timeout counts as failure: the query just has to start services.exe, and the service
  // may not exist yet.
  if (first.timed_out) return "the first wine command (starting services.exe) timed out";
  return {};
}

// Clearing server_started_ makes a second call do nothing; -k ends every process of the prefix and
// -w waits for the wineserver to exit.
void WineSession::stop() {
  if (!server_started_) return;
  server_started_ = false;
  run({VARNU_WINESERVER_PROGRAM, "-k"}, 30s);
  run({VARNU_WINESERVER_PROGRAM, "-w"}, 30s);
  g_interrupt_kill_prefix = nullptr;
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
}

RunResult WineSession::wine(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  args.insert(args.begin(), VARNU_WINE_PROGRAM);
  return run(args, timeout);
}

ScmReport WineSession::scm(std::vector<std::string> args, std::chrono::milliseconds timeout) const {
  // Prepends the tool and service name, giving "Z:\...\scm_control.exe VarnuClientHelperService
  // query" after wine.
  args.insert(args.begin(), {windows_path(WindowsBuild::locate().scm_control_exe), "VarnuClientHelperService"});
  ScmReport report{wine(args, timeout), {}};
  std::istringstream lines(report.run.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Drops the CR of Windows line endings and splits at the first '=', so "state=4\r" gives
    // values["state"] = "4". Lines without '=' are ignored, and a repeated key keeps its last
    // value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) report.values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return report;
}

fs::path WindowsBuild::directory() { return VARNU_WINE_WINDOWS_BUILD_DIR; }

// The environment wins; otherwise the first quoted 64-digit lowercase hex string in the generated
// source is used. A missing file or no match leaves the digest empty.
WindowsBuild WindowsBuild::locate() {
  const fs::path dir = directory();
  WindowsBuild build;
  build.service_exe = env_or("VARNU_WINE_SERVICE_EXE", (dir / "VarnuClientHelperService.exe").string());
  build.scm_control_exe = dir / "scm_control.exe";
  build.allowed_digest = env_or("VARNU_WINE_EXPECTED_DIGEST", "");
  if (build.allowed_digest.empty()) {
    std::smatch m;
    const std::string generated = read_file(dir / "generated" / "varnu_allowed_digest.cpp");
    static const std::regex hex("\"([0-9a-f]{64})\"");
    if (std::regex_search(generated, m, hex)) build.allowed_digest = m[1];
  }
  return build;
}

// /tmp/a/../b.exe becomes Z:\tmp\b.exe; a relative path is made absolute against the current
// directory first.
std::string windows_path(const fs::path& path) {
  std::string p = "Z:" + fs::absolute(path).lexically_normal().string();
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

HttpResult curl_get(const std::string& path, const std::vector<std::string>& protocol_args) {
  return curl_request("GET", path, std::nullopt, protocol_args);
}

HttpResult curl_request(const std::string& method, const std::string& path,
                        const std::optional<std::string>& json_body, const std::vector<std::string>& protocol_args) {
  // Headers and body go to files, so standard output holds only the --write-out text, such as "200
  // 1.1", which is parsed at the end.
  const fs::path headers = make_temp_file();
  const fs::path body = make_temp_file();
  std::vector<std::string> argv = {VARNU_CURL_PROGRAM, "--silent", "--show-error", "--noproxy", "*",
                                   "--connect-timeout", "5", "--max-time", "15",
                                   "--dump-header", headers.string(), "--output", body.string(),
                                   "--write-out", "%{http_code} %{http_version}"};
  // GET is curl's default, so only other methods need --request.
  if (method != "GET") argv.insert(argv.end(), {"--request", method});
  fs::path request_body;
  if (json_body) {
    request_body = make_temp_file();
    std::ofstream(request_body, std::ios::binary) << *json_body;
    argv.insert(argv.end(), {"--header", "Content-Type: application/json", "--data-binary", "@" + request_body.string()});
  }
  argv.insert(argv.end(), protocol_args.begin(), protocol_args.end());
  argv.push_back("http://127.0.0.1:48732" + path);
  HttpResult result{run(argv, 30s), 0, {}, read_file(headers), read_file(body)};
  fs::remove(headers);
  fs::remove(body);
  if (!request_body.empty()) fs::remove(request_body);
  std::istringstream w(result.run.out);
  // Empty output makes the extraction fail, leaving status 0 and http_version empty.
  w >> result.status >> result.http_version;
  return result;
}

std::optional<std::string> header_value(const std::string& headers, const std::string& name) {
  // Only the last reply counts: curl dumps interim replies (100 Continue) before it.
  std::optional<std::string> value;
  std::istringstream lines(headers);
  std::string line;
  const auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  const std::string wanted = lower(name) + ":";
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A status line starts a new reply and drops values from interim ones: after "HTTP/1.1 100
    // Continue", "HTTP/1.1 200 OK" and "Content-Type: text/plain", the result is "text/plain".
    // Within one reply a repeated header gives the last value, with leading blanks removed.
    if (line.rfind("HTTP/", 0) == 0) value.reset();
    if (lower(line.substr(0, wanted.size())) != wanted) continue;
    const auto begin = line.find_first_not_of(" \t", wanted.size());
    value = begin == std::string::npos ? std::string() : line.substr(begin);
  }
  return value;
}

bool port_accepts(int port) { return varnu::testing::loopback_port_answers(static_cast<std::uint16_t>(port)); }

bool wait_for_port(int port, bool wanted, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (port_accepts(port) == wanted) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

// Each accepted connection resets free_since, so success needs `quiet` without any accepted
// connection; with 3 s and 50 ms polls that is about 60 refused probes in a row.
bool wait_for_port_quiet(int port, std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto free_since = Clock::now();
  for (;;) {
    const auto now = Clock::now();
    if (port_accepts(port)) free_since = now;
    else if (now - free_since >= quiet) return true;
    if (now >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

// If socket() fails, fd_ is -1, bind fails in turn and error_ says why. Nothing calls accept, so
// connections only queue up to the backlog of 4.
PortHolder::PortHolder(int port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // SO_REUSEADDR only lets the bind pass over TIME_WAIT leftovers of earlier tests; a listening socket still
  // excludes every other bind of the address.
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0) {
    error_ = std::strerror(errno);
    close(fd_);
    fd_ = -1;
  }
}

PortHolder::~PortHolder() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace varnu::wine_test
