/*
 * Carries one HTTP request through to its answer. The log line is written first, so refused
 * requests are logged too; then come the credential check, the extra headers and the mapping onto
 * the root, and only a target inside the root reaches the dispatch. Dispatch tries upload, folder,
 * plain file, file with the suffix added and finally the not-found answer. The settings read on
 * the way are those that Init fills, so Init has to finish before requests arrive.
 */
#include <ctime>
#include <exception>

#include "server/errors.hpp"
#include "server/file_system.hpp"
#include "server/lopak_to.hpp"
#include "server/path_guard.hpp"
#include "server/settings.hpp"
#include "text/console.hpp"
#include "text/text_encoding.hpp"
#include "text/ascii.hpp"

namespace lopak {
namespace {

using text::EqualsNoCase;

// Compares without an early exit, so the time taken does not tell how much of a guess was right.
bool EqualsInConstantTime(std::string_view a, std::string_view b) {
  // The loop indexes both texts by the size of `a`, so the sizes must be equal before it starts.
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differing bits pile up and are never cleared, so one unequal byte anywhere keeps the result
    // non-zero.
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The log line's time, "MM/dd/yyyy HH:mm:ss" in local time, formatted once per second.
const std::string& LogTime() {
  // Each thread has its own cache, so no lock is needed. The returned reference changes with this
  // thread's next call: copy the text before any co_await, after which the coroutine may resume on
  // another thread.
  thread_local std::time_t cached_second = -1;
  thread_local std::string cached_text;
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", local.tm_mon + 1,
                  local.tm_mday, local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec);
    cached_text = text;
    cached_second = now;
  }
  return cached_text;
}



}  // namespace

boost::asio::awaitable<void> LopakTo::ProcessRequestAsync(
    std::shared_ptr<http::HttpContext> context) {
  http::HttpRequest& request = context->Request();
  http::HttpResponse& response = context->Response();
  std::exception_ptr failure;
  try {
    // 1. Client address.
    auto forwarded = request.Header("X-Forwarded-For");
    // This text goes into the log line only; no decision below depends on it.
    std::string client = forwarded && !IsBlank(*forwarded) ? std::string(*forwarded)
                                                           : request.RemoteAddress();
    // 2. Log line.
    std::string line;
    line.reserve(64 + client.size() + request.Method().size() + request.Url().size());
    line.append("[").append(LogTime()).append("] - ");
    // Client, method and URL can hold text chosen by the sender; escaped, a line break in them
    // cannot split the entry in two.
    line.append(console::EscapeControlCharacters(client)).append(" - ");
    line.append(console::EscapeControlCharacters(request.Method())).append(" - ");
    line.append(console::EscapeControlCharacters(request.Url()));
    console::WriteLine(line);
    // 3. Authentication.
    if (auth_text_ && !auth_text_->empty()) {
      auto authorization = request.Header("Authorization");
      // The missing header is tested first because the comparison dereferences it. The whole value
      // is compared, so "basic" in lower case does not match.
      if (!authorization || !EqualsInConstantTime(*authorization, expected_authorization_)) {
        response.SetHeader("WWW-Authenticate", "Basic realm=\"Authorization Required\"");
        co_await ResponseText(response, "Unauthorized", 401, true);
        co_return;
      }
    }
    // 4. Extra headers.
    for (const auto& [name, value] : extra_headers_) response.AddHeader(name, value);
    // 5. Path mapping and 6. the path guard.
    MappedTarget mapped = MapTargetPath(root_, request.LocalPath());
    if (!mapped.inside) {
      co_await ResponseText(response, "Unsafe directory path: " + mapped.directory, 500, true);
      co_return;
    }
    const std::string& target = mapped.target;
    const std::string& directory = mapped.directory;
    // 7. Dispatch.
    const std::string& method = request.Method();
    OpenedFile opened;
    bool is_put = EqualsNoCase(method, "PUT");
    // For PUT the kind is a mere placeholder and nothing is opened; the upload branch is taken
    // before the kind is looked at.
    PathKind kind = is_put ? PathKind::kMissing : OpenOrClassifyPath(target, opened);
    if (is_put) {
      co_await UploadAsync(*context, target, directory);
    } else if (kind == PathKind::kFolder) {
      const std::string& path_and_query = request.PathAndQuery();
      std::string index = JoinPath(target, index_file_name_);
      // Tested before the index file, so a folder that has one can still be fetched as a zip. The
      // text must end this way: "/docs?zip" matches, "/docs?a=1&zip" does not.
      if (path_and_query.ends_with("?zip")) {
        co_await DownloadFolderAsZipAsync(*context, target);
      } else if (NamesFile(index)) {
        co_await AnswerFoundFileAsync(*context, index);
      } else {
        std::string listing = GenerateDirectoryListingHtml(target, request);
        co_await ResponseText(response, listing, 200, false);
      }
    } else if (kind == PathKind::kFile) {
      co_await AnswerFoundFileAsync(*context, target, std::move(opened));
    } else if (ExtensionOf(target).empty() && NamesFile(target + suffix_)) {
      // With the suffix ".html", a request for "/about" is answered from "about.html" when that
      // file exists.
      co_await AnswerFoundFileAsync(*context, target + suffix_);
    } else {
      co_await AnswerNotFoundAsync(*context);
    }
    // 8. Every normal road ends with the response closed.
    if (!response.IsClosed()) co_await response.CloseAsync();
  } catch (...) {
    // co_await is not allowed inside a handler, so the exception is kept and answered after the
    // block.
    failure = std::current_exception();
  }
  // A failure outside the found-file rules is answered the same way: as the 500 rule while
  // nothing has gone out yet, else by an incomplete transfer.
  if (failure) co_await AnswerFailureAsync(response, failure);
}

}  // namespace lopak
