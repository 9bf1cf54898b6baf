#include <boost/asio/buffer.hpp>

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
    std::string body = "\r\n";
    body += html_encode ? text::HtmlEncode(*text) : std::string(*text);
    std::string bytes = text_encoding_->Encode(body);
    co_await response.WriteAsync(boost::asio::buffer(bytes));
  }
  co_await response.CloseAsync();
}

}  // namespace lopak
