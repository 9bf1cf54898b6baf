#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "http/http_date.hpp"
#include "http/listener_impl.hpp"
#include "http/request_head.hpp"
#include "text/text_encoding.hpp"

namespace lopak::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBufferLimit = 256 * 1024;
constexpr std::size_t kBodyReadSize = 64 * 1024;





std::string RemoteAddressText(const asio::ip::tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, ListenerImpl& listener, std::size_t lane)
    : socket_(std::move(socket)),
      listener_(listener),
      lane_(lane),
      limits_(listener.Limits()),
      buffer_(kReadBufferLimit),
      watchdog_(socket_.get_executor()),
      deadline_(Clock::now() + limits_.idle) {}

void Connection::Touch(std::chrono::seconds limit) {
  deadline_ = Clock::now() + limit;
  // A limit shorter than the one the watchdog waits for (the head after an idle wait) re-arms it.
  if (deadline_ < watchdog_.expiry()) watchdog_.cancel();
}

asio::awaitable<void> Connection::WatchAsync([[maybe_unused]] std::shared_ptr<Connection> self) {
  while (!closed_) {
    // While a request is being answered no limit runs; look again now and then, since the
    // next read or write sets one.
    watchdog_.expires_at(deadline_ == Clock::time_point::max()
                             ? Clock::now() + std::chrono::seconds(5)
                             : deadline_);
    co_await watchdog_.async_wait(kUseTuple);
    if (closed_) break;
    if (Clock::now() >= deadline_) {
      // Idle or stalled past the limit: closing the socket ends whatever waits on it.
      closed_ = true;
      error_code ignored;
      socket_.close(ignored);
      break;
    }
  }
}

void Connection::CheckId(std::uint64_t id) const {
  if (id != current_id_ || request_done_) throw HttpError("The request has already ended.");
}

bool Connection::RequestBodyDone() const { return !parser_ || parser_->is_done(); }

asio::awaitable<void> Connection::ServeAsync(std::shared_ptr<Connection> self) {
  if (!started_) {
    started_ = true;
    error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    // Direct writes and sendfile must never block the worker's one thread.
    socket_.non_blocking(true, ignored);
    asio::co_spawn(socket_.get_executor(), WatchAsync(self), asio::detached);
  }
  // One request head; its context then belongs to its task, and the end of its answer
  // (FinishResponse) goes on with the next one, on the same worker and without a hop.
  if (closed_ || !co_await ReadHeadAsync()) EndConnection();
}

asio::awaitable<void> Connection::CloseAndEndAsync([[maybe_unused]] std::shared_ptr<Connection> self) {
  co_await CloseGracefullyAsync();
  EndConnection();
}

void Connection::EndConnection() {
  closed_ = true;
  request_done_ = true;
  error_code ignored;
  socket_.close(ignored);
  watchdog_.cancel();
}

asio::awaitable<bool> Connection::ReadHeadAsync() {
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits_.head_bytes));
  parser_->body_limit(boost::none);
  request_done_ = false;
  response_started_ = false;
  continue_sent_ = false;
  ++current_id_;

  if (buffer_.size() == 0) {
    // An idle connection keeps no large buffer from an earlier upload.
    if (buffer_.capacity() > 16 * 1024) buffer_.shrink_to_fit();
    // The first bytes of a head end the idle wait; from then on the head limit runs.
    Touch(limits_.idle);
    auto [ec, bytes] = co_await socket_.async_read_some(buffer_.prepare(4096), kUseTuple);
    if (ec || closed_) co_return false;
    buffer_.commit(bytes);
  }
  Touch(limits_.head);
  // The head is fed to the parser here rather than by async_read_header, so that its whole
  // size counts against the limit: the parser's own limit applies to each piece it is given.
  error_code ec;
  std::size_t head_bytes = 0;
  while (!closed_) {
    if (buffer_.size() > 0) {
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      head_bytes += used;
      if (ec == bhttp::error::need_more || (ec == bhttp::error::need_buffer &&
                                            parser_->is_header_done())) {
        ec = {};
      }
      if (ec || parser_->is_header_done()) break;
      if (head_bytes + buffer_.size() > limits_.head_bytes) {
        ec = bhttp::error::header_limit;
        break;
      }
    }
    auto [read_ec, bytes] = co_await socket_.async_read_some(buffer_.prepare(8192), kUseTuple);
    if (read_ec) {
      ec = head_bytes == 0 && buffer_.size() == 0 ? bhttp::error::end_of_stream
                                                  : error_code(read_ec);
      break;
    }
    buffer_.commit(bytes);
  }
  if (closed_) co_return false;
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
      co_return false;
    }
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      co_await AnswerAndCloseAsync(431, "Request Header Fields Too Large");
    } else {
      co_await AnswerAndCloseAsync(400, "Bad Request");
    }
    co_return false;
  }

  if (facts_.local_port.empty()) {
    // The end points do not change: asked once per connection.
    facts_.remote_address = RemoteAddressText(socket_);
    error_code local_ec;
    auto local = socket_.local_endpoint(local_ec);
    facts_.local_host = local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                                : local.address().to_string();
    facts_.local_port = std::to_string(local.port());
  }
  HeadVerdict verdict = InspectRequestHead(
      parser_->get(), facts_,
      [this](std::string_view host, std::string_view path) {
        return listener_.MatchesPrefix(host, path);
      });
  if (verdict.refusal != 0) {
    co_await AnswerAndCloseAsync(verdict.refusal, bhttp::obsolete_reason(
                                                      static_cast<bhttp::status>(verdict.refusal)));
    co_return false;
  }
  http11_ = verdict.http11;
  head_request_ = verdict.fields.is_head;
  client_wants_close_ = verdict.client_wants_close;
  expect_continue_ = verdict.expect_continue;
  HttpRequest::Fields fields = std::move(verdict.fields);

  auto context = std::make_shared<HttpContext>(std::move(fields), shared_from_this());
  deadline_ = Clock::time_point::max();
  if (!co_await listener_.DeliverAsync(lane_, std::move(context))) co_return false;
  co_return true;
}

asio::awaitable<void> Connection::AnswerAndCloseAsync(int status, std::string_view text) {
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " ";
  answer += bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  answer += "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(text.size()) +
            "\r\nDate: " + CurrentHttpDate() + "\r\nConnection: close\r\n\r\n";
  answer += text;
  Touch(limits_.idle);
  co_await asio::async_write(socket_, asio::buffer(answer), kUseTuple);
  co_await CloseGracefullyAsync();
}

asio::awaitable<void> Connection::CloseGracefullyAsync() {
  // Shut down sending first and read what still arrives for a moment, so that the client
  // reads the answer instead of a reset caused by its own unread request bytes.
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_send, ignored);
  deadline_ = Clock::now() + std::chrono::seconds(2);
  static thread_local char discard[16 * 1024];
  std::size_t total = 0;
  while (!closed_ && total < 4 * 1024 * 1024) {
    auto [ec, bytes] = co_await socket_.async_read_some(asio::buffer(discard), kUseTuple);
    if (ec) break;
    total += bytes;
  }
  closed_ = true;
  socket_.close(ignored);
}

asio::awaitable<std::size_t> Connection::ReadBodyAsync(std::uint64_t id,
                                                       asio::mutable_buffer buffer) {
  CheckId(id);
  if (parser_->is_done() || buffer.size() == 0) co_return 0;
  if (expect_continue_ && !continue_sent_ && !response_started_) {
    continue_sent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    Touch(limits_.idle);
    auto [ec, bytes] = co_await asio::async_write(socket_, asio::buffer(kContinue), kUseTuple);
    (void)bytes;
    if (ec) throw boost::system::system_error(ec);
  }
  // Bodies are read in large blocks: the parser sizes each read by the buffer's free space.
  if (buffer_.capacity() < kBodyReadSize) buffer_.reserve(kBodyReadSize);
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buffer.data();
    body.size = buffer.size();
    body.more = true;
    Touch(limits_.idle);
    auto [ec, bytes] = co_await bhttp::async_read_some(socket_, buffer_, *parser_, kUseTuple);
    (void)bytes;
    CheckId(id);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
      throw boost::system::system_error(asio::error::eof, "The request body ended early");
    }
    if (ec) throw boost::system::system_error(ec);
    std::size_t got = buffer.size() - parser_->get().body().size;
    if (got > 0 || parser_->is_done()) {
      Touch(limits_.idle);
      co_return got;
    }
  }
}

asio::awaitable<void> Connection::WriteAsync(std::uint64_t id,
                                             const std::vector<asio::const_buffer>& buffers) {
  CheckId(id);
  response_started_ = true;
  Touch(limits_.idle);
  // Most answers fit into the socket's send buffer: written at once, the coroutine goes on
  // without a round through the event loop. Only what is left waits for the socket (the
  // socket is non-blocking, so the attempt never holds the worker).
  error_code ec;
  std::size_t written = socket_.write_some(buffers, ec);
  std::size_t total = asio::buffer_size(buffers);
  if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
  if (!ec && written < total) {
    beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
    rest.consume(written);
    auto [write_ec, bytes] = co_await asio::async_write(socket_, rest, kUseTuple);
    (void)bytes;
    ec = write_ec;
  }
  if (ec) {
    aborted_ = true;
    throw boost::system::system_error(ec);
  }
  Touch(limits_.idle);
}

asio::awaitable<std::int64_t> Connection::SendFileAsync(std::uint64_t id, int fd,
                                                        std::int64_t offset, std::int64_t count) {
  CheckId(id);
  response_started_ = true;
  if (head_request_) co_return count;
  std::int64_t sent = 0;
  while (sent < count) {
    off_t position = static_cast<off_t>(offset + sent);
    auto chunk = static_cast<std::size_t>(std::min<std::int64_t>(count - sent, 1 << 22));
    ssize_t result = ::sendfile(socket_.native_handle(), fd, &position, chunk);
    if (result > 0) {
      sent += result;
      Touch(limits_.idle);
      continue;
    }
    if (result == 0) break;  // the file ended before the count
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      Touch(limits_.idle);
      auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_write, kUseTuple);
      CheckId(id);
      if (ec) {
        aborted_ = true;
        throw boost::system::system_error(ec);
      }
      continue;
    }
    if (errno == EINVAL || errno == ENOSYS) {
      // Not a file that sendfile can read from: copy through a buffer instead.
      std::vector<char> block(64 * 1024);
      while (sent < count) {
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(count - sent, block.size()));
        ssize_t got = ::pread(fd, block.data(), want, static_cast<off_t>(offset + sent));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw boost::system::system_error(errno, boost::system::system_category());
        if (got == 0) break;
        co_await WriteAsync(id, MakeBuffers(asio::buffer(block.data(), static_cast<std::size_t>(got))));
        sent += got;
      }
      break;
    }
    int error = errno;
    if (error == EPIPE || error == ECONNRESET) aborted_ = true;
    throw boost::system::system_error(error, boost::system::system_category());
  }
  co_return sent;
}

void Connection::Abort(std::uint64_t id) {
  if (id != current_id_ || closed_) return;
  aborted_ = true;
  error_code ignored;
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  EndConnection();
}

void Connection::FinishResponse(std::uint64_t id, bool reusable) {
  if (id != current_id_ || request_done_) return;
  request_done_ = true;
  if (closed_ || aborted_) {
    EndConnection();
  } else if (reusable && RequestBodyDone()) {
    asio::co_spawn(socket_.get_executor(), ServeAsync(shared_from_this()), asio::detached);
  } else {
    asio::co_spawn(socket_.get_executor(), CloseAndEndAsync(shared_from_this()), asio::detached);
  }
}

void Connection::ReleaseContext(std::uint64_t id) {
  // A context is normally dropped on its own worker, where nothing is left to do once its
  // answer is finished; from elsewhere, the check has to run on the worker.
  const auto* worker = socket_.get_executor().target<asio::io_context::executor_type>();
  if (worker != nullptr && worker->running_in_this_thread() &&
      (id != current_id_ || request_done_)) {
    return;
  }
  asio::post(socket_.get_executor(), [self = shared_from_this(), id] {
    if (id != self->current_id_ || self->request_done_) return;
    // The request ended without finishing its answer: nothing else can complete it.
    self->Abort(id);
  });
}

}  // namespace lopak::http
