/*
 * Builds HTTP responses and sends them through the Connection that owns the socket, and reads
 * request bodies from it. Status and headers are only collected until the first body write, file
 * send or close; that call builds the head, fixes the body framing and whether the connection can
 * be reused, and from then on the setters throw. Later writes follow the framing chosen there.
 * Closing completes the body and hands the connection back, or aborts it when the body is short.
 * Body reads, writes and the final calls pass the context's id, which ties them to one request on
 * a connection that serves many.
 */
#include "http/http_context.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <boost/beast/http/status.hpp>
#include <boost/system/system_error.hpp>

#include "http/connection.hpp"
#include "http/http_date.hpp"
#include "text/ascii.hpp"

namespace lopak::http {
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

// Up to this size SendFileAsync reads the file into memory to save a separate write for the head.
constexpr std::int64_t kSmallFileLimit = 64 * 1024;
constexpr std::string_view kCrLf = "\r\n";
// A chunk of size zero followed by an empty trailer section, which ends a chunked body.
constexpr std::string_view kLastChunk = "0\r\n\r\n";

using text::EqualsNoCase;

bool IsTokenCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Rejecting CR and LF keeps a value from ending its line early and starting another header or the
// body. Bytes from 0x80 up pass unchanged.
void CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenCharacter)) {
    throw HttpError("Specified value has invalid header name characters: '" + std::string(name) +
                    "'.");
  }
  for (char c : value) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the `< 0x20` test
    // without this cast.
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t') || byte == 0x7F) {
      throw HttpError("Specified value has invalid control characters for header '" +
                      std::string(name) + "'.");
    }
  }
  // These describe the message framing and connection state that SendHeadAsync works out itself; a
  // second, conflicting line would leave the client unsure where the body ends.
  for (std::string_view framing :
       {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade", "Trailer"}) {
    if (EqualsNoCase(name, framing)) {
      throw HttpError("The '" + std::string(framing) +
                      "' header is set by the server and cannot be given.");
    }
  }
}

// Gives the line that opens a chunk: the size in hex without a prefix, so 300 bytes become "12c"
// and CRLF.
std::string HexSize(std::size_t size) {
  char digits[24];
  auto result = std::to_chars(digits, digits + sizeof digits, size, 16);
  std::string line(digits, result.ptr);
  line += "\r\n";
  return line;
}

// Requests and responses can be built without a connection; they fail here, with an HttpError,
// once an operation needs one.
Connection& Require(Connection* connection) {
  if (connection == nullptr) throw HttpError("The request has no connection.");
  return *connection;
}

}  // namespace

HttpRequest::HttpRequest(Fields fields, Connection* connection)
    : fields_(std::move(fields)), connection_(connection) {}

// The view points into this request's own fields, so it must not outlive the request.
std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : fields_.headers) {
    if (EqualsNoCase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

asio::awaitable<std::size_t> HttpRequest::ReadBodyAsync(asio::mutable_buffer buffer) {
  Connection& connection = Require(connection_);
  co_return co_await connection.ReadBodyAsync(id_, buffer);
}

HttpResponse::HttpResponse(Connection* connection) : connection_(connection) {}

void HttpResponse::ThrowIfClosed() const {
  if (closed_) throw HttpError("Cannot change a response that has been closed.");
  if (head_sent_) throw HttpError("Cannot change a response whose head has been sent.");
}

void HttpResponse::SetStatus(int status) {
  ThrowIfClosed();
  if (status < 100 || status > 999) throw HttpError("The status code must be three digits.");
  status_ = status;
}

void HttpResponse::SetContentType(std::string content_type) {
  ThrowIfClosed();
  CheckHeader("Content-Type", content_type);
  // The content type replaces a header of that name given earlier, as setting a header does.
  std::erase_if(headers_,
                [](const auto& entry) { return EqualsNoCase(entry.first, "Content-Type"); });
  content_type_ = std::move(content_type);
}

void HttpResponse::SetContentLength(std::int64_t length) {
  ThrowIfClosed();
  if (length < 0) throw HttpError("The content length cannot be negative.");
  // A declared length takes precedence over chunked framing in SendHeadAsync and becomes the limit
  // that the body writes are checked against.
  content_length_ = length;
}

void HttpResponse::SetHeader(std::string_view name, std::string_view value) {
  ThrowIfClosed();
  CheckHeader(name, value);
  std::erase_if(headers_, [&](const auto& entry) { return EqualsNoCase(entry.first, name); });
  headers_.emplace_back(std::string(name), std::string(value));
}

void HttpResponse::AddHeader(std::string_view name, std::string_view value) {
  ThrowIfClosed();
  CheckHeader(name, value);
  headers_.emplace_back(std::string(name), std::string(value));
}

// Chooses the framing in a fixed order: the declared length, then the size of `first_data` when
// `last` says nothing follows, then chunks for HTTP/1.1, else the end of the connection.
// CloseAsync on an untouched response passes an empty buffer with `last` set, which gives
// "Content-Length: 0".
asio::awaitable<void> HttpResponse::SendHeadAsync(asio::const_buffer first_data, bool last) {
  Connection& connection = Require(connection_);
  bool head_only = connection.IsHeadRequest();
  bool close_delimited = false;
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(status_);
  head += ' ';
  auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status_));
  // Beast returns this marker text for codes it has no phrase for, such as 299.
  head += reason == "<unknown-status>" ? std::string_view("Unknown") : std::string_view(reason);
  head += "\r\n";
  if (!content_type_.empty()) {
    head += "Content-Type: ";
    head += content_type_;
    head += "\r\n";
  }
  if (content_length_) {
    head += "Content-Length: " + std::to_string(*content_length_) + "\r\n";
  } else if (last) {
    head += "Content-Length: " + std::to_string(first_data.size()) + "\r\n";
  } else if (connection.IsHttp11()) {
    head += "Transfer-Encoding: chunked\r\n";
    chunked_ = true;
  } else {
    close_delimited = true;
  }
  bool has_date = false;
  for (const auto& [name, value] : headers_) {
    // A Date given by the caller wins, so the head never gets a second one from here.
    has_date = has_date || EqualsNoCase(name, "Date");
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  if (!has_date) head += "Date: " + CurrentHttpDate() + "\r\n";
  // A body we did not read, or one the client cannot frame, ends the connection.
  keep_alive_ = !connection.ClientWantsClose() && connection.RequestBodyDone() &&
                !(close_delimited && !head_only);
  // HTTP/1.1 connections persist unless told otherwise, while an HTTP/1.0 client has to be told
  // that this one stays open.
  if (!keep_alive_) {
    head += "Connection: close\r\n";
  } else if (!connection.IsHttp11()) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";
  // Set before the write suspends or fails, so no later call can build a second head.
  head_sent_ = true;

  std::vector<asio::const_buffer> buffers = MakeBuffers(asio::buffer(head));
  // Declared outside the branch because `buffers` only points at its bytes, which must live until
  // the write below completes. The same holds for `head`, which must not change from here on.
  std::string size_line;
  if (!head_only && first_data.size() > 0) {
    if (chunked_) {
      size_line = HexSize(first_data.size());
      buffers.push_back(asio::buffer(size_line));
      buffers.push_back(first_data);
      buffers.push_back(asio::buffer(kCrLf));
    } else {
      buffers.push_back(first_data);
    }
  }
  if (!head_only && last && chunked_) buffers.push_back(asio::buffer(kLastChunk));
  // Counted for HEAD as well, although nothing is sent, so the length check in WriteAsync treats
  // both kinds of request alike.
  body_bytes_sent_ += static_cast<std::int64_t>(first_data.size());
  co_await connection.WriteAsync(id_, buffers);
}

asio::awaitable<void> HttpResponse::WriteAsync(asio::const_buffer data) {
  if (closed_) throw HttpError("Cannot write to a response that has been closed.");
  Connection& connection = Require(connection_);
  // Checked before anything is sent: with 10 bytes declared and 8 counted, a write of 3 throws and
  // leaves the response as it was.
  if (content_length_ &&
      body_bytes_sent_ + static_cast<std::int64_t>(data.size()) > *content_length_) {
    throw HttpError("Bytes to be written to the stream exceed the Content-Length bytes size "
                    "specified.");
  }
  if (!head_sent_) {
    co_await SendHeadAsync(data, false);
    co_return;
  }
  // In chunked framing an empty chunk would mean the end of the body, so an empty write sends
  // nothing.
  if (data.size() == 0) co_return;
  body_bytes_sent_ += static_cast<std::int64_t>(data.size());
  if (connection.IsHeadRequest()) co_return;
  if (chunked_) {
    std::string size_line = HexSize(data.size());
    co_await connection.WriteAsync(id_,
                                   MakeBuffers(asio::buffer(size_line), data, asio::buffer(kCrLf)));
  } else {
    co_await connection.WriteAsync(id_, MakeBuffers(data));
  }
}

asio::awaitable<std::int64_t> HttpResponse::SendFileAsync(int fd, std::int64_t offset,
                                                          std::int64_t count) {
  if (closed_) throw HttpError("Cannot write to a response that has been closed.");
  Connection& connection = Require(connection_);
  if (count <= 0) co_return 0;
  if (content_length_ && body_bytes_sent_ + count > *content_length_) {
    throw HttpError("Bytes to be written to the stream exceed the Content-Length bytes size "
                    "specified.");
  }
  if (!head_sent_ && !connection.IsHeadRequest() && count <= kSmallFileLimit) {
    // A small body goes out with the head in one write.
    std::string block(static_cast<std::size_t>(count), '\0');
    std::size_t got = 0;
    while (got < block.size()) {
      // Reads at an explicit offset, leaving the descriptor's own position alone; `got` moves the
      // offset on after a partial read.
      ssize_t result = ::pread(fd, block.data() + got, block.size() - got,
                               static_cast<off_t>(offset + static_cast<std::int64_t>(got)));
      if (result < 0 && errno == EINTR) continue;
      if (result < 0) throw boost::system::system_error(errno, boost::system::system_category());
      if (result == 0) break;
      got += static_cast<std::size_t>(result);
    }
    // Uses the bytes really read, so a chunk size is right even when the file ended early.
    co_await SendHeadAsync(asio::buffer(block.data(), got), false);
    co_return static_cast<std::int64_t>(got);
  }
  if (!head_sent_) co_await SendHeadAsync(asio::const_buffer(), false);
  // HEAD reports the full count as sent without touching the file.
  if (connection.IsHeadRequest()) {
    body_bytes_sent_ += count;
    co_return count;
  }
  if (chunked_) {
    // The whole range becomes one chunk, whose size is promised before any file byte is sent.
    std::string size_line = HexSize(static_cast<std::size_t>(count));
    co_await connection.WriteAsync(id_, MakeBuffers(asio::buffer(size_line)));
  }
  std::int64_t sent = co_await connection.SendFileAsync(id_, fd, offset, count);
  body_bytes_sent_ += sent;
  if (chunked_) {
    // The announced chunk cannot be shortened afterwards. If 100000 bytes were promised and 70000
    // sent, further framing bytes would be taken for file data, so the connection is ended.
    if (sent < count) {
      Abort();
      co_return sent;
    }
    co_await connection.WriteAsync(id_, MakeBuffers(asio::buffer(kCrLf)));
  }
  co_return sent;
}

asio::awaitable<void> HttpResponse::CloseAsync() {
  if (closed_) co_return;
  Connection& connection = Require(connection_);
  bool head_only = connection.IsHeadRequest();
  try {
    if (!head_sent_) {
      co_await SendHeadAsync(asio::const_buffer(), true);
    } else if (chunked_ && !head_only) {
      co_await connection.WriteAsync(id_, MakeBuffers(asio::buffer(kLastChunk)));
    }
  } catch (...) {
    // A failed final write leaves the response closed, so a repeated close returns at once; the
    // caller still gets the original exception.
    Abort();
    throw;
  }
  if (content_length_ && !head_only && body_bytes_sent_ < *content_length_) {
    // Fewer bytes than declared: only an incomplete transfer tells the client the truth.
    Abort();
    co_return;
  }
  closed_ = true;
  connection.FinishResponse(id_, keep_alive_);
}

// After a completed close this does nothing, so a late call cannot break the connection for the
// next request.
void HttpResponse::Abort() {
  if (closed_) return;
  closed_ = true;
  if (connection_ != nullptr) connection_->Abort(id_);
}

// The parameter is moved from first, so request and response take their pointer from the member,
// which is declared before them and thus already initialised.
HttpContext::HttpContext(HttpRequest::Fields fields, std::shared_ptr<Connection> connection)
    : connection_(std::move(connection)),
      request_(std::move(fields), connection_.get()),
      response_(connection_.get()) {
  // Both halves take the id of the request being served now. Without a connection it stays 0.
  if (connection_) {
    request_.id_ = connection_->CurrentId();
    response_.id_ = connection_->CurrentId();
  }
}

// Runs whether or not the response was closed, telling the connection that no more calls will come
// from this context.
HttpContext::~HttpContext() {
  if (connection_) connection_->ReleaseContext(response_.id_);
}

asio::any_io_executor HttpContext::Executor() const { return connection_->Executor(); }

}  // namespace lopak::http
