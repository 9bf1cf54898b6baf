#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/connection.hpp"
#include "http/http_context.hpp"
#include "http/url_prefix.hpp"

namespace lopak::http {

// The listener's inner working, shared with its connections.
class ListenerImpl {
 public:
  ListenerImpl(boost::asio::io_context& io_context,
               std::vector<boost::asio::io_context*> workers);

  void AddPrefix(const std::string& text);
  void Start();
  const std::vector<std::string>& Prefixes() const { return prefix_texts_; }
  boost::asio::awaitable<std::shared_ptr<HttpContext>> GetContextAsync();

  // Whether a request for `host` (port removed) and `path` (as sent) belongs to a prefix.
  bool MatchesPrefix(std::string_view host, std::string_view path) const;
  // Hands a context of worker `lane` to whoever waits in GetContextAsync on that worker, in
  // order of arrival.
  boost::asio::awaitable<bool> DeliverAsync(std::size_t lane,
                                            std::shared_ptr<HttpContext> context);
  const ConnectionLimits& Limits() const { return limits_; }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(
      boost::system::error_code, std::shared_ptr<HttpContext>)>;

  boost::asio::awaitable<void> AcceptAsync(boost::asio::ip::tcp::acceptor& acceptor);
  void Bind(const boost::asio::ip::tcp::endpoint& endpoint, bool dual_stack);

  boost::asio::io_context& io_context_;
  std::vector<boost::asio::io_context*> workers_;
  std::size_t next_worker_ = 0;
  std::vector<UrlPrefix> prefixes_;
  std::vector<std::string> prefix_texts_;
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
  std::vector<std::unique_ptr<Channel>> channels_;
  ConnectionLimits limits_;
};

}  // namespace lopak::http
