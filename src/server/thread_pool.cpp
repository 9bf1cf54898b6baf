#include "server/thread_pool.hpp"

#include <algorithm>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

namespace lopak {

boost::asio::io_context& ThreadPool() {
  // Created once and never destroyed: its threads serve until the process ends.
  static boost::asio::io_context* io_context = [] {
    unsigned threads = std::max(2u, std::thread::hardware_concurrency());
    auto* context = new boost::asio::io_context(static_cast<int>(threads));
    auto* guard = new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(
        context->get_executor());
    (void)guard;
    for (unsigned i = 0; i < threads; ++i) {
      std::thread([context] { context->run(); }).detach();
    }
    return context;
  }();
  return *io_context;
}

}  // namespace lopak
