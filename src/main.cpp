// Temporary native entry: serves the Helper API directly until the service host takes over the process entry.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>
#include <vector>

#include "service/hub/helper_api/http/serve_helper_api.hpp"

int main() {
  boost::asio::io_context runtime;
  auto work = boost::asio::make_work_guard(runtime);
  const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  boost::asio::co_spawn(runtime, varnu::serve_helper_api(), [&](std::exception_ptr) { work.reset(); runtime.stop(); });
  for (auto& worker : workers) worker.join();
  return 0;
}
