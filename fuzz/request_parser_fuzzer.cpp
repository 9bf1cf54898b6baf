// Fuzzes the listener's reading of requests. The input is everything a client sends on one
// connection. As the connection does, each request head is parsed by Beast's request parser
// (head limit 64 KiB, no body limit), judged by InspectRequestHead, and its body is read
// through a small buffer until the parser is done; the next request starts with the bytes that
// remain. The first parse error, refusal or incomplete request ends the connection.
//
// The verdict is compared with the framing rules read straight from the head's bytes: a
// request that could be framed two ways, or whose length is not plain digits, never passes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "fuzz_check.hpp"
#include "http/request_head.hpp"
#include "http/url_prefix.hpp"
#include "utf8_reference.hpp"

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using lopak::http::HeadVerdict;

// In bytes, and applied to each head separately, since each request gets its own parser.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// Small, so that a body takes many reads and every buffer boundary gets crossed.
constexpr std::size_t kBodyBlock = 7;
// Bounds the work one input can cause; bytes after the last counted request stay unread.
constexpr std::size_t kMaxRequests = 64;

// Folds only ASCII letters, independent of the locale; other bytes must match exactly.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// An empty text is not a number, so a Content-Length without a value is refused like "+5" or "5,
// 5".
bool IsDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A request head taken apart from its bytes, independently of Beast.
struct RawHead {
  std::string method;
  std::string target;
  std::string version;
  // Repeated names stay separate entries in the order sent, because the framing rules depend on
  // how often a field occurs.
  std::vector<std::pair<std::string, std::string>> fields;  // values trimmed, folds joined

  // Gives one value per field line and does not split at commas, so the size of the result is the
  // number of times the header was sent.
  std::vector<std::string> ValuesOf(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [field_name, value] : fields) {
      if (EqualsNoCase(field_name, name)) values.push_back(value);
    }
    return values;
  }
};

// Returns nothing when a line lacks its CRLF, the request line has fewer than two spaces, a fold
// comes before any field, or a field line has no colon.
std::optional<RawHead> SplitHead(std::string_view head) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    std::size_t end = head.find("\r\n");
    if (end == std::string_view::npos) return std::nullopt;
    lines.push_back(head.substr(0, end));
    head.remove_prefix(end + 2);
  }
  if (lines.empty()) return std::nullopt;
  RawHead raw;
  std::string_view request_line = lines[0];
  // The method ends at the first space and the version starts after the last, so "GET /a b
  // HTTP/1.1" has the target "/a b". Equal positions mean there is a single space and no target.
  std::size_t first_space = request_line.find(' ');
  std::size_t last_space = request_line.rfind(' ');
  if (first_space == std::string_view::npos || first_space == last_space) return std::nullopt;
  raw.method = std::string(request_line.substr(0, first_space));
  raw.target = std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
  raw.version = std::string(request_line.substr(last_space + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the value before it.
      if (raw.fields.empty()) return std::nullopt;
      // The outer trim matters when the value so far is empty: "" joined with "a" would otherwise
      // be " a".
      std::string& value = raw.fields.back().second;
      value = std::string(TrimBlanks(value + " " + std::string(TrimBlanks(line))));
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    raw.fields.emplace_back(std::string(line.substr(0, colon)),
                            std::string(TrimBlanks(line.substr(colon + 1))));
  }
  return raw;
}

// The status the framing rules answer with, in the order they are applied, or 0.
int ExpectedFramingRefusal(const RawHead& raw) {
  // The version is judged before anything else, so an HTTP/2.0 head with two lengths still expects
  // 505 and not 400.
  if (raw.version != "HTTP/1.1" && raw.version != "HTTP/1.0") return 505;
  bool http11 = raw.version == "HTTP/1.1";
  std::vector<std::string> codings = raw.ValuesOf("transfer-encoding");
  std::vector<std::string> lengths = raw.ValuesOf("content-length");
  // Ambiguous framing is tested before an unknown coding: "gzip, chunked" expects 400, a lone
  // "gzip" on HTTP/1.1 expects 501. A length next to a coding is refused even when the coding is
  // "chunked".
  if (!codings.empty()) {
    if (!http11 || codings.size() > 1 || !lengths.empty() ||
        codings[0].find(',') != std::string::npos) {
      return 400;
    }
    if (!EqualsNoCase(codings[0], "chunked")) return 501;
  }
  // Two Content-Length lines are refused even if they agree.
  if (lengths.size() > 1 || (lengths.size() == 1 && !IsDigits(lengths[0]))) return 400;
  // Only POST and PUT must declare a body; another method without either header passes as having
  // none.
  if (codings.empty() && lengths.empty() &&
      (EqualsNoCase(raw.method, "POST") || EqualsNoCase(raw.method, "PUT"))) {
    return 411;
  }
  return 0;
}

std::string Describe(std::string_view head) {
  return "head " + std::string(head.substr(0, 512));
}

// Goes from exact to loose: a framing refusal must match to the number, a broken Host rule must
// give 400, and beyond that just the set of possible statuses is checked. The request fields are
// looked at only when the request was accepted.
void CheckVerdict(std::string_view head_bytes, const RawHead& raw, const HeadVerdict& verdict,
                  const std::vector<std::string>& matched_paths) {
  const std::string detail = Describe(head_bytes) + " -> " + std::to_string(verdict.refusal);
  int framing = ExpectedFramingRefusal(raw);
  if (framing != 0) {
    LOPAK_FUZZ_CHECK(verdict.refusal == framing,
                     detail + ", expected " + std::to_string(framing));
    return;
  }
  // HTTP/1.0 may leave Host out, but no version may send it twice.
  std::size_t hosts = raw.ValuesOf("host").size();
  if (hosts > 1 || (raw.version == "HTTP/1.1" && hosts == 0)) {
    LOPAK_FUZZ_CHECK(verdict.refusal == 400, detail + ": the Host rule");
  }
  LOPAK_FUZZ_CHECK(verdict.refusal == 0 || verdict.refusal == 400 || verdict.refusal == 404,
                   detail);
  // Applies to refused requests too, since the prefix may have been asked about before the
  // refusal.
  for (const std::string& path : matched_paths) {
    LOPAK_FUZZ_CHECK(!path.empty() && path.front() == '/' && path.find('?') == std::string::npos,
                     detail + ": prefix asked about " + path);
  }
  if (verdict.refusal != 0) return;

  const auto& fields = verdict.fields;
  LOPAK_FUZZ_CHECK(verdict.http11 == (raw.version == "HTTP/1.1"), detail);
  LOPAK_FUZZ_CHECK(!verdict.expect_continue || verdict.http11, detail);
  LOPAK_FUZZ_CHECK(fields.method == raw.method, detail + ": method " + fields.method);
  LOPAK_FUZZ_CHECK(fields.is_head == (raw.method == "HEAD"), detail);
  LOPAK_FUZZ_CHECK(!fields.path_and_query.empty() && fields.path_and_query.front() == '/',
                   detail + ": path and query " + fields.path_and_query);
  // Without a "?" find gives npos and the whole text is the path.
  std::string_view path = std::string_view(fields.path_and_query).substr(
      0, fields.path_and_query.find('?'));
  // Compares with the project's own PercentDecode, so this shows that the local path comes from
  // the part before the "?", not that the decoding itself is right.
  LOPAK_FUZZ_CHECK(fields.local_path == lopak::http::PercentDecode(path),
                   detail + ": local path " + fields.local_path);
  LOPAK_FUZZ_CHECK(!fields.local_path.empty() && fields.local_path.front() == '/',
                   detail + ": local path " + fields.local_path);
  LOPAK_FUZZ_CHECK(fields.url.rfind("http://", 0) == 0, detail + ": url " + fields.url);
  LOPAK_FUZZ_CHECK(lopak::fuzz::IsValidUtf8(fields.url), detail + ": url " + fields.url);
  for (std::size_t i = 0; i < fields.headers.size(); ++i) {
    const auto& [name, value] = fields.headers[i];
    LOPAK_FUZZ_CHECK(TrimBlanks(value) == value, detail + ": header " + name);
    LOPAK_FUZZ_CHECK(!raw.ValuesOf(name).empty(), detail + ": header " + name + " not sent");
    // Each name may appear once, whatever its case, so "Accept" and "accept" must not both be
    // listed.
    for (std::size_t j = 0; j < i; ++j) {
      LOPAK_FUZZ_CHECK(!EqualsNoCase(fields.headers[j].first, name),
                       detail + ": header " + name + " twice");
    }
  }
}

// The body length the head declares, when it declares one by Content-Length.
std::optional<std::uint64_t> DeclaredLength(const RawHead& raw) {
  std::vector<std::string> lengths = raw.ValuesOf("content-length");
  if (lengths.size() != 1 || !IsDigits(lengths[0])) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : lengths[0]) {
    // Stops before the next step can overflow: a length of at most 1844674407370955160 becomes at
    // most 18446744073709551609, which still fits in 64 bits.
    if (length > (UINT64_MAX - 9) / 10) return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const lopak::http::HeadFacts facts{"127.0.0.1", "127.0.0.1", "713"};
  std::size_t offset = 0;

  for (std::size_t request = 0; request < kMaxRequests && offset < input.size(); ++request) {
    // The parser is new for each request; only offset carries over, so it must advance by exactly
    // what each put call consumed.
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);

    const std::size_t head_begin = offset;
    error_code ec;
    while (!parser.is_header_done()) {
      std::size_t used =
          parser.put(asio::buffer(input.data() + offset, input.size() - offset), ec);
      offset += used;
      // A call that takes nothing and reports no error would otherwise repeat forever.
      if (ec || used == 0) break;
    }
    if (!parser.is_header_done()) return 0;  // a bad or unfinished head ends the connection
    std::string_view head_bytes = input.substr(head_begin, offset - head_begin);

    std::vector<std::string> matched_paths;
    HeadVerdict verdict = lopak::http::InspectRequestHead(
        parser.get(), facts, [&](std::string_view, std::string_view path) {
          matched_paths.emplace_back(path);
          return true;  // the prefix http://*:713/ takes every path
        });
    std::optional<RawHead> raw = SplitHead(head_bytes);
    // Must hold before *raw is used below; a failed check aborts.
    LOPAK_FUZZ_CHECK(raw.has_value(), Describe(head_bytes) + ": Beast took a head we cannot split");
    CheckVerdict(head_bytes, *raw, verdict, matched_paths);
    if (verdict.refusal != 0) return 0;

    std::uint64_t body_bytes = 0;
    const std::size_t body_begin = offset;
    char block[kBodyBlock];
    while (!parser.is_done()) {
      auto& body = parser.get().body();
      // The parser writes into this block and lowers size to the room left, so the block has to be
      // set up again before every call. If 3 of the 7 bytes are filled, size is 4 and got is 3.
      body.data = block;
      body.size = sizeof block;
      body.more = true;
      std::size_t used =
          parser.put(asio::buffer(input.data() + offset, input.size() - offset), ec);
      offset += used;
      std::size_t got = sizeof block - parser.get().body().size;
      body_bytes += got;
      // A full block is not a failure; clearing the code lets the loop go on with an empty one.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return 0;  // a broken body, or one that has not all arrived
      // Ends the run when neither input nor body moved, which would otherwise loop without end.
      if (used == 0 && got == 0 && !parser.is_done()) return 0;
    }
    const std::string detail = Describe(head_bytes) + ": body of " + std::to_string(body_bytes);
    // Chunk framing takes input without giving body: "5\r\nhello\r\n0\r\n\r\n" consumes 15 bytes
    // for a body of 5.
    LOPAK_FUZZ_CHECK(body_bytes <= offset - body_begin, detail);
    if (std::optional<std::uint64_t> length = DeclaredLength(*raw)) {
      // Both counts must equal the declared length. One byte more or less consumed would make the
      // next request start at the wrong place.
      LOPAK_FUZZ_CHECK(body_bytes == *length && offset - body_begin == *length, detail);
    } else if (raw->ValuesOf("transfer-encoding").empty()) {
      // With neither header there is no body, and the next request starts right after the head.
      LOPAK_FUZZ_CHECK(body_bytes == 0 && offset == body_begin, detail);
    }
  }
  return 0;
}
