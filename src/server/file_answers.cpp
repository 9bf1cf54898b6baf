/*
 * Answers a request whose target is a found file, and one whose target is missing. The found-file
 * road goes by method: HEAD gives the length alone, DELETE is handed on, and other methods send
 * the whole file or one byte range. Status and headers are set before the first body byte. What
 * reaches the outer catch is answered after the try block, whereas failures of the not-found road
 * go to the caller.
 */
#include <exception>
#include <string>

#include "server/errors.hpp"
#include "server/file_system.hpp"
#include "server/lopak_to.hpp"
#include "server/settings.hpp"
#include "text/console.hpp"
#include "text/ascii.hpp"

namespace lopak {
namespace {

using text::EqualsNoCase;

// The type is tested before any charset is added, so matching on its end works: "application/json"
// passes, "image/svg+xml" does not.
bool TakesCharset(std::string_view type) {
  return type.starts_with("text/") || type.ends_with("/json") || type.ends_with("/javascript") ||
         type.ends_with("/xml");
}

// end - start + 1 in 64-bit arithmetic that wraps, as the length of an inclusive range.
std::int64_t RangeLength(std::int64_t start, std::int64_t end) {
  // Unsigned arithmetic wraps where signed overflow would be undefined. Bytes 0 to 99 give 100,
  // and a start of 500 with an end of 99 gives -400.
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(end) -
                                   static_cast<std::uint64_t>(start) + 1u);
}

}  // namespace

// The coroutine owns `opened` but holds `context` and `file` by reference, so both must outlive
// it.
boost::asio::awaitable<void> LopakTo::AnswerFoundFileAsync(http::HttpContext& context,
                                                           const std::string& file,
                                                           OpenedFile opened) {
  http::HttpRequest& request = context.Request();
  http::HttpResponse& response = context.Response();

  auto type = LookUpContentType(ExtensionOf(file));
  response.SetContentType(std::string(type.value_or("application/octet-stream")));
  if (TakesCharset(response.ContentType())) {
    response.SetContentType(response.ContentType() + "; charset=" + charset_name_);
  }

  // The 500 rule: from the method test to the end of the answer.
  std::exception_ptr failure;
  try {
    const std::string& method = request.Method();
    if (EqualsNoCase(method, "HEAD")) {
      if (opened.handle.Get() < 0) {
        opened.handle = OpenForReading(file);
        opened.status = StatOpenFile(opened.handle.Get(), file);
      }
      response.SetContentLength(opened.status.st_size);
      opened.handle.Close();
      co_await response.CloseAsync();
    } else if (EqualsNoCase(method, "DELETE")) {
      co_await DeleteAsync(context, file);
    } else {
      if (opened.handle.Get() < 0) {
        opened.handle = OpenForReading(file);
        opened.status = StatOpenFile(opened.handle.Get(), file);
      }
      FileHandle handle = std::move(opened.handle);
      std::int64_t length = opened.status.st_size;
      auto range = request.Header("Range");
      if (!range || range->empty()) {
        response.SetContentLength(length);
        // The whole-file rule: a failed copy is only written to the console.
        std::string aborted;
        try {
          std::int64_t sent = co_await response.SendFileAsync(handle.Get(), 0, length);
          // The length is already promised in the header, so a file that shrank since its status
          // was read counts as a failed copy.
          if (sent < length) throw IoError("The file '" + file + "' ended before its length.");
        } catch (const std::exception& error) {
          aborted = DescribeFailure(error);
        }
        if (!aborted.empty()) {
          console::WriteLine("Output aborted: " + console::EscapeControlCharacters(aborted));
        }
        handle.Close();
        co_await response.CloseAsync();
      } else {
        auto [start, end] = ParseRangeHeader(*range, length);
        // A range cannot promise bytes the file does not hold.
        if (end >= length) end = length - 1;
        response.SetStatus(206);
        std::int64_t count = RangeLength(start, end);
        // A start well past the end of the file, such as 500 in 100 bytes, gives a negative count,
        // and the throw leads to the 500 rule.
        if (count < 0) {
          std::string number = std::to_string(count);
          throw ArgumentOutOfRangeError("value ('" + number +
                                        "') must be a non-negative value. (Parameter 'value')\n"
                                        "Actual value was " +
                                        number + ".");
        }
        response.SetContentLength(count);
        response.SetHeader("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                std::to_string(end) + "/" +
                                                std::to_string(length));
        if (count > 0) {
          std::int64_t sent = co_await response.SendFileAsync(handle.Get(), start, count);
          // Unlike a short whole-file copy, this reaches the outer catch, and AnswerFailureAsync
          // aborts the connection if output has begun.
          if (sent < count) throw IoError("The file '" + file + "' ended before the range.");
        }
        handle.Close();
        co_await response.CloseAsync();
      }
    }
  } catch (...) {
    // A handler may not contain co_await, so the exception is kept and answered below.
    failure = std::current_exception();
  }
  if (failure) co_await AnswerFailureAsync(response, failure);
}

boost::asio::awaitable<void> LopakTo::AnswerNotFoundAsync(http::HttpContext& context) {
  http::HttpResponse& response = context.Response();
  std::string page = JoinPath(root_, not_found_page_name_);
  // The page is looked up on each call, so it can appear or change while the server runs. A
  // dangling link passes this test and then makes OpenForReading throw.
  if (!NamesFile(page)) {
    co_await ResponseText(response, "Not found: " + context.Request().LocalPath(), 404, true);
    co_return;
  }
  FileHandle handle = OpenForReading(page);
  std::int64_t length = StatOpenFile(handle.Get(), page).st_size;
  response.SetStatus(404);
  response.SetContentLength(length);
  std::int64_t sent = co_await response.SendFileAsync(handle.Get(), 0, length);
  handle.Close();
  if (sent < length) throw IoError("The file '" + page + "' ended before its length.");
  co_await response.CloseAsync();
}

}  // namespace lopak
