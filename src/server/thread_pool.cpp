#include "server/thread_pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

namespace lopak {
namespace {

thread_local std::size_t current_worker = 0;

unsigned WorkerCount() {
  // LOPAK_THREADS only serves measurements; the default is one worker per core.
  if (const char* text = std::getenv("LOPAK_THREADS")) {
    int count = std::atoi(text);
    if (count > 0 && count <= 1024) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

const std::vector<boost::asio::io_context*>& Workers() {
  // Created once and never destroyed: the workers serve until the process ends.
  static const std::vector<boost::asio::io_context*>* workers = [] {
    using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;
    auto* list = new std::vector<boost::asio::io_context*>();
    static auto* guards = new std::vector<Guard>();
    unsigned count = WorkerCount();
    for (unsigned i = 0; i < count; ++i) {
      auto* context = new boost::asio::io_context(1);
      guards->emplace_back(context->get_executor());
      {
        // The event loop's own descriptors are made now, not at the first connection, so the
        // count of open descriptors stays flat while the server runs.
        boost::asio::steady_timer timer(*context);
        boost::asio::ip::tcp::socket socket(*context);
      }
      list->push_back(context);
      std::thread([context, i] {
        current_worker = i;
        context->run();
      }).detach();
    }
    return list;
  }();
  return *workers;
}

boost::asio::io_context& ThreadPool() { return *Workers().front(); }

std::size_t CurrentWorker() { return current_worker; }

}  // namespace lopak
