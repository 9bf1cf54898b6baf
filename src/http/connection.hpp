#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "http/request_head.hpp"
#include "http/url_prefix.hpp"

namespace lopak::http {

class ListenerImpl;

// A buffer sequence built outside a coroutine frame (brace lists inside coroutines trip g++ 12).
template <class... Buffers>
std::vector<boost::asio::const_buffer> MakeBuffers(Buffers... buffers) {
  std::vector<boost::asio::const_buffer> sequence;
  sequence.reserve(sizeof...(buffers));
  (sequence.push_back(boost::asio::const_buffer(buffers)), ...);
  return sequence;
}

// Idle and head limits of a connection.
struct ConnectionLimits {
  std::chrono::seconds idle{120};
  std::chrono::seconds head{30};
  std::size_t head_bytes = 64 * 1024;
};

// One client connection: reads requests one after another, checks their framing itself, hands
// each out as a context, and reads the next only once that context's response is finished.
// Every operation runs on the socket's worker, whose one thread serialises them.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, ListenerImpl& listener, std::size_t lane);

  // Reads the next request and hands it out; the end of its answer serves the one after it.
  // `self` keeps the connection alive meanwhile.
  boost::asio::awaitable<void> ServeAsync(std::shared_ptr<Connection> self);

  // Used by the request and response of the current context (generation `id`).
  boost::asio::awaitable<std::size_t> ReadBodyAsync(std::uint64_t id,
                                                    boost::asio::mutable_buffer buffer);
  boost::asio::awaitable<void> WriteAsync(std::uint64_t id,
                                          const std::vector<boost::asio::const_buffer>& buffers);
  boost::asio::awaitable<std::int64_t> SendFileAsync(std::uint64_t id, int fd,
                                                     std::int64_t offset, std::int64_t count);
  void Abort(std::uint64_t id);
  // The response is complete; `reusable` is false when the connection must close after it.
  void FinishResponse(std::uint64_t id, bool reusable);
  // The context is gone; an unfinished response ends the connection.
  void ReleaseContext(std::uint64_t id);

  std::uint64_t CurrentId() const { return current_id_; }
  bool IsHttp11() const { return http11_; }
  bool IsHeadRequest() const { return head_request_; }
  bool RequestBodyDone() const;
  bool ClientWantsClose() const { return client_wants_close_; }
  boost::asio::any_io_executor Executor() { return socket_.get_executor(); }

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  boost::asio::awaitable<bool> ReadHeadAsync();
  boost::asio::awaitable<void> AnswerAndCloseAsync(int status, std::string_view text);
  boost::asio::awaitable<void> WatchAsync(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> CloseGracefullyAsync();
  void CheckId(std::uint64_t id) const;
  void Touch(std::chrono::seconds limit);
  boost::asio::awaitable<void> CloseAndEndAsync(std::shared_ptr<Connection> self);
  void EndConnection();

  boost::asio::ip::tcp::socket socket_;
  ListenerImpl& listener_;
  std::size_t lane_;
  HeadFacts facts_;
  ConnectionLimits limits_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  boost::asio::steady_timer watchdog_;
  std::chrono::steady_clock::time_point deadline_;
  std::uint64_t current_id_ = 0;
  bool request_done_ = false;
  bool started_ = false;
  bool aborted_ = false;
  bool closed_ = false;
  bool http11_ = true;
  bool head_request_ = false;
  bool client_wants_close_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool response_started_ = false;
};

}  // namespace lopak::http
