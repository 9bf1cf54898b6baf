#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>

namespace lopak::http {

class Connection;

// A misuse of a request or response: a change after close, a header that HTTP cannot carry,
// more body bytes than the declared length.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request as the client sent it. Headers are kept one value per name (the last line's,
// trimmed); names are matched without regard to ASCII case.
class HttpRequest {
 public:
  struct Fields {
    std::string method;          // as sent
    std::string url;             // display form: scheme, host, port unless default, decoded path and query
    std::string host;            // host name without port (IPv6 literal keeps its brackets)
    std::string local_path;      // percent-decoded path, raw bytes; begins with "/"
    std::string path_and_query;  // as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string remote_address;
    bool is_head = false;
  };

  explicit HttpRequest(Fields fields, Connection* connection = nullptr);

  const std::string& Method() const { return fields_.method; }
  const std::string& Url() const { return fields_.url; }
  const std::string& Host() const { return fields_.host; }
  const std::string& LocalPath() const { return fields_.local_path; }
  const std::string& PathAndQuery() const { return fields_.path_and_query; }
  const std::string& RemoteAddress() const { return fields_.remote_address; }

  // The header's value, or none when it was not sent.
  std::optional<std::string_view> Header(std::string_view name) const;

  // Reads the next body bytes into `buffer`; 0 at the end of the body (at once when there is
  // none). Throws boost::system::system_error when the body breaks off. Sends "100 Continue"
  // first when the client waits for it.
  boost::asio::awaitable<std::size_t> ReadBodyAsync(boost::asio::mutable_buffer buffer);

 private:
  friend class HttpContext;
  Fields fields_;
  Connection* connection_;
  std::uint64_t id_ = 0;
};

// The answer to one request. The head goes out with the first body write (or at close); the
// body is framed by the declared length, else chunked for HTTP/1.1 and close-delimited for
// HTTP/1.0. HEAD answers carry the head only.
class HttpResponse {
 public:
  explicit HttpResponse(Connection* connection = nullptr);

  int Status() const { return status_; }
  void SetStatus(int status);
  const std::string& ContentType() const { return content_type_; }
  void SetContentType(std::string content_type);
  std::optional<std::int64_t> ContentLength() const { return content_length_; }
  // Throws HttpError for a negative length.
  void SetContentLength(std::int64_t length);

  // Replaces every value of `name`; throws HttpError for a name or value HTTP cannot carry.
  void SetHeader(std::string_view name, std::string_view value);
  // Adds one more value of `name`.
  void AddHeader(std::string_view name, std::string_view value);
  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }

  // Writes body bytes (the head first, when it has not gone out). Throws system_error when the
  // client has gone away, HttpError when closed or past the declared length.
  boost::asio::awaitable<void> WriteAsync(boost::asio::const_buffer data);

  // Sends `count` bytes of the open file `fd` from `offset` (zero-copy where it can); returns
  // the bytes sent, fewer only when the file ended first.
  boost::asio::awaitable<std::int64_t> SendFileAsync(int fd, std::int64_t offset,
                                                     std::int64_t count);

  // Sends what is unsent and ends the response; does nothing when closed already. A response
  // that sent fewer body bytes than it declared aborts the connection instead.
  boost::asio::awaitable<void> CloseAsync();

  // Ends the connection at once without completing the body, so the client sees an incomplete
  // transfer. The response counts as closed afterwards.
  void Abort();

  bool IsClosed() const { return closed_; }
  bool HeadSent() const { return head_sent_; }

 private:
  friend class HttpContext;
  void ThrowIfClosed() const;
  boost::asio::awaitable<void> SendHeadAsync(boost::asio::const_buffer first_data, bool last);

  Connection* connection_;
  int status_ = 200;
  std::string content_type_;
  std::optional<std::int64_t> content_length_;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool closed_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool keep_alive_ = false;
  std::int64_t body_bytes_sent_ = 0;
  std::uint64_t id_ = 0;
};

// One request and its response. Every use of a context runs on its executor (the connection's
// worker), one task at a time.
class HttpContext {
 public:
  HttpContext(HttpRequest::Fields fields, std::shared_ptr<Connection> connection);
  ~HttpContext();
  HttpContext(const HttpContext&) = delete;
  HttpContext& operator=(const HttpContext&) = delete;

  HttpRequest& Request() { return request_; }
  HttpResponse& Response() { return response_; }
  boost::asio::any_io_executor Executor() const;

 private:
  std::shared_ptr<Connection> connection_;
  HttpRequest request_;
  HttpResponse response_;
};

}  // namespace lopak::http
