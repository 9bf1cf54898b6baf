/*
 * Sends short text answers and turns exceptions into such answers. The failure path logs the
 * exception, then goes by the state of the response: a closed one is left alone, one whose head is
 * out is aborted, and any other gets a 500 through the text path, which also closes the response.
 */
#include <exception>

#include <boost/asio/buffer.hpp>

#include "server/file_system.hpp"
#include "server/lopak_to.hpp"
#include "server/settings.hpp"
#include "text/console.hpp"
#include "text/html_encoding.hpp"

namespace lopak {

boost::asio::awaitable<void> LopakTo::ResponseText(http::HttpResponse& response,
                                                   std::optional<std::string_view> text,
                                                   int status, bool html_encode,
                                                   std::optional<std::string_view> content_type) {
  response.SetStatus(status);
  if (content_type && !IsBlank(*content_type)) {
    response.SetContentType(std::string(*content_type));
  } else {
    response.SetContentType("text/html; charset=" + charset_name_);
  }
  if (text && !text->empty()) {
    if (status >= 300) console::WriteEcho(console::EscapeControlCharacters(*text));
    // The line break is part of the body, so "abc" is five characters before encoding; absent or
    // empty text skips this and closes without a body.
    std::string body = "\r\n";
    body += html_encode ? text::HtmlEncode(*text) : std::string(*text);
    // The buffer only refers to these bytes, so they must live until the awaited write completes.
    std::string bytes = text_encoding_->Encode(body);
    co_await response.WriteAsync(boost::asio::buffer(bytes));
  }
  co_await response.CloseAsync();
}

boost::asio::awaitable<void> LopakTo::AnswerFailureAsync(http::HttpResponse& response,
                                                         std::exception_ptr failure) {
  // Stays the answer for exceptions not derived from std::exception.
  std::string message = "Unknown failure.";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    console::WriteLine(console::EscapeControlCharacters(DescribeFailureInFull(error)));
    message = DescribeFailure(error);
  } catch (...) {
    console::WriteLine(message);
  }
  if (response.IsClosed()) co_return;
  if (response.HeadSent()) {
    // Part of the answer is out: only an incomplete transfer is the truth now.
    response.Abort();
    co_return;
  }
  try {
    co_await ResponseText(response, message, 500, true);
  } catch (...) {
    // The client is gone or the answer cannot be given: nothing is left to tell it.
  }
  if (!response.IsClosed()) response.Abort();
}

}  // namespace lopak
