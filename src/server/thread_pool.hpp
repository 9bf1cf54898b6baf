#pragma once

#include <boost/asio/io_context.hpp>

namespace lopak {

// The process's thread pool: one io_context run by one thread per core, started on first use.
boost::asio::io_context& ThreadPool();

}  // namespace lopak
