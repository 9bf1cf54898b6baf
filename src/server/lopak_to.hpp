#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/http_context.hpp"
#include "http/http_listener.hpp"
#include "server/file_system.hpp"
#include "text/text_encoding.hpp"

namespace lopak {

// The server object: the settings, the text encoding they select, the HTTP listener and the
// extra-header table. Written by the constructor and Init, only read once StartAsync runs.
class LopakTo {
 public:
  // The operator's choices; an absent text keeps the default.
  struct LopakModel {
    std::optional<std::string> urls;
    std::optional<std::string> root;
    std::optional<std::string> index;
    std::optional<std::string> suffix;
    std::optional<std::string> charset;
    std::optional<std::string> not_found;
    std::optional<std::string> readonly;
    std::optional<std::string> auth;
    std::optional<std::string> headers;
  };

  // Sets the defaults; reads the current working directory.
  LopakTo();

  // Runs the console start-up on the thread pool and blocks on it; returns only by throwing.
  static void QuickStart();

  // Applies one record: listener and prefix, absolute root, encoding, extra-header table.
  // Throws the first step's error; the steps before it have taken effect.
  void Init(const LopakModel& model);

  // Writes the start line, starts the listener (throwing when it cannot), writes the banner and
  // the usage text, then spawns the accept loop on the thread pool and returns.
  void StartAsync();

  // The road of one request, from the log line to the closed response.
  boost::asio::awaitable<void> ProcessRequestAsync(std::shared_ptr<http::HttpContext> context);

  // Answers with a text of our own: status, content type, console echo at 300 and above,
  // CR LF and the (optionally HTML-encoded) text in the configured encoding, then close.
  boost::asio::awaitable<void> ResponseText(http::HttpResponse& response,
                                            std::optional<std::string_view> text, int status,
                                            bool html_encode,
                                            std::optional<std::string_view> content_type = {});

  // The 500 rule's answer to `failure`: its kind and message on the console, then a 500 text
  // answer with the message while nothing has gone out, else the connection aborted.
  boost::asio::awaitable<void> AnswerFailureAsync(http::HttpResponse& response,
                                                  std::exception_ptr failure);

  // Parses a "Range" value into inclusive (start, end); throws with the user-visible message.
  static std::pair<std::int64_t, std::int64_t> ParseRangeHeader(std::string_view value,
                                                                std::int64_t length);

  // Builds the listing of `folder` in the form the request's User-Agent asks for.
  static std::string GenerateDirectoryListingHtml(const std::string& folder,
                                                  const http::HttpRequest& request);

  // Size text: rounded number, separator and unit; throws for decimals outside 0 to 15.
  static std::string FormatByte(int decimals, int base, std::string_view separator, double count);

  // The content type of a file extension (leading dot included), or none.
  static std::optional<std::string_view> LookUpContentType(std::string_view extension);

  // Settings, read by every request once the server runs.
  const std::string& UrlPrefix() const { return url_prefix_; }
  const std::string& Root() const { return root_; }
  const std::string& IndexFileName() const { return index_file_name_; }
  const std::string& Suffix() const { return suffix_; }
  const std::string& CharsetName() const { return charset_name_; }
  const text::TextEncoding& Encoding() const { return *text_encoding_; }
  const std::string& NotFoundPageName() const { return not_found_page_name_; }
  const std::string& ReadOnlyText() const { return read_only_text_; }
  const std::optional<std::string>& AuthText() const { return auth_text_; }
  const std::string& ExtraHeaderText() const { return extra_header_text_; }
  const std::vector<std::pair<std::string, std::string>>& ExtraHeaders() const {
    return extra_headers_;
  }
  http::HttpListener* Listener() const { return listener_.get(); }
  // Read-only mode: the read-only text is "true" in any ASCII letter case.
  bool IsReadOnly() const;

  // The roads of the dispatch. `target` is the normalised target path inside the root.
  // Found file: HEAD, DELETE or the file answer, under the 500 rule (file_answers.cpp).
  // `opened`, when it holds a handle, is `file` already open.
  boost::asio::awaitable<void> AnswerFoundFileAsync(http::HttpContext& context,
                                                    const std::string& file,
                                                    OpenedFile opened = {});
  // Missing target: the root's not-found page, else the 404 text (file_answers.cpp).
  boost::asio::awaitable<void> AnswerNotFoundAsync(http::HttpContext& context);
  // PUT of any target (upload_delete.cpp).
  boost::asio::awaitable<void> UploadAsync(http::HttpContext& context, const std::string& target,
                                           const std::string& directory);
  // DELETE of a found file, run inside the 500 rule (upload_delete.cpp).
  boost::asio::awaitable<void> DeleteAsync(http::HttpContext& context, const std::string& file);
  // "?zip" of a folder (zip_download.cpp).
  boost::asio::awaitable<void> DownloadFolderAsZipAsync(http::HttpContext& context,
                                                        const std::string& folder);

 private:
  std::unique_ptr<http::HttpListener> listener_;
  std::string url_prefix_;
  std::string root_;
  std::string index_file_name_;
  std::string suffix_;
  std::string charset_name_;
  const text::TextEncoding* text_encoding_;
  std::string not_found_page_name_;
  std::string read_only_text_;
  std::optional<std::string> auth_text_;
  std::string extra_header_text_;
  std::vector<std::pair<std::string, std::string>> extra_headers_;
  // "Basic " and the Base64 of the authentication text, computed once by Init.
  std::string expected_authorization_;
};

}  // namespace lopak
