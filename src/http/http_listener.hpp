#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "http/http_context.hpp"

namespace lopak::http {

// A prefix that cannot be registered or bound, or a listener that cannot start.
class ListenerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ListenerImpl;

// Listens on URL prefixes ("http://*:713/") and hands out one context per request, in order of
// arrival. Requests it can answer itself (malformed, no matching prefix, bad framing) never
// become contexts.
class HttpListener {
 public:
  // Listens on `io_context`; each accepted connection lives on one of `workers` (round robin),
  // and its contexts are handed to the GetContextAsync waiting on that worker. Without
  // workers, everything runs on `io_context`.
  explicit HttpListener(boost::asio::io_context& io_context,
                        std::vector<boost::asio::io_context*> workers = {});
  ~HttpListener();

  // Checks the prefix's form; throws ListenerError with the user-visible message.
  void AddPrefix(const std::string& prefix);
  // Binds every prefix and starts accepting; throws ListenerError when it cannot.
  void Start();
  const std::vector<std::string>& Prefixes() const;
  // The next request context of the worker the caller runs on.
  boost::asio::awaitable<std::shared_ptr<HttpContext>> GetContextAsync();

 private:
  std::unique_ptr<ListenerImpl> impl_;
};

}  // namespace lopak::http
