#pragma once

#include <cstddef>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace lopak {

// The process's thread pool: one io_context per worker thread, one worker per core, started on
// first use. A connection lives on one worker from its accept to its end, so its requests never
// wait for another thread; the workers share nothing but the server's read-only settings.
const std::vector<boost::asio::io_context*>& Workers();

// The first worker, which also runs the start-up, its timers and the listening sockets.
boost::asio::io_context& ThreadPool();

// The index of the worker running the calling thread, or 0 outside the pool.
std::size_t CurrentWorker();

}  // namespace lopak
