/*
 * Turns a parsed request head into a HeadVerdict: either a status to refuse with, or the fields a
 * request context is built from. InspectRequestHead runs its checks in a fixed order, version,
 * framing, method, target, host and prefix, and the first one that fails decides the status. The
 * small helpers trim and test header values, and SplitHost takes the host apart before it reaches
 * the prefix check. The fields are filled only after that check passes, so a refused verdict
 * carries none.
 */
#include "http/request_head.hpp"

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "http/url_prefix.hpp"
#include "text/text_encoding.hpp"
#include "text/ascii.hpp"

namespace lopak::http {
namespace bhttp = boost::beast::http;

namespace {

using text::EqualsNoCase;

// Strips only spaces and tabs, the optional whitespace HTTP allows around a field value. The
// result is a view into the same storage, so it lives no longer than the head it came from.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Signs, blanks and empty text fail, so "+5" is no number here although std::stoul would take it.
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a Host value into host and port; false when it is malformed.
bool SplitHost(std::string_view value, std::string& host, std::string& port) {
  // The bracketed form comes first because an IPv6 literal holds colons itself: "[::1]:713" gives
  // host "[::1]", brackets kept, and port "713".
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return false;
    host = std::string(value.substr(0, close + 1));
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = std::string(rest.substr(1));
    }
  } else {
    // The first colon ends the host, so "a:1:2" leaves "1:2" as the port, which the digit check
    // below turns down.
    std::size_t colon = value.find(':');
    host = std::string(value.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(value.substr(colon + 1));
  }
  // The order matters: digits only and at most five of them means std::stoul can neither throw nor
  // overflow. "65535" passes, "65536" does not.
  if (!port.empty() && (!IsDigits(port) || port.size() > 5 || std::stoul(port) > 65535)) {
    return false;
  }
  // An empty Host names no host at all; a port alone is malformed.
  if (host.empty()) return value.empty();
  if (host.front() == '[') {
    // An IPv6 literal.
    boost::system::error_code ec;
    boost::asio::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    return !ec;
  }
  // A registered name or an IPv4 address: unreserved characters, escapes and sub-delimiters.
  return std::all_of(host.begin(), host.end(), [](char c) {
    // "@" is not in the set, so a host with user information in front is malformed.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

// Moves the caller's verdict out, so the caller must return at once and not use it again.
HeadVerdict Refuse(HeadVerdict& verdict, int status) {
  verdict.refusal = status;
  return std::move(verdict);
}

}  // namespace

HeadVerdict InspectRequestHead(
    const bhttp::request_header<>& head, const HeadFacts& facts,
    const std::function<bool(std::string_view host, std::string_view path)>& matches_prefix) {
  HeadVerdict verdict;
  const auto& request = head;
  verdict.http11 = request.version() == 11;
  bool http11 = verdict.http11;
  // Beast writes the version as major times ten plus minor, so 11 is HTTP/1.1.
  if (request.version() != 10 && request.version() != 11) {
    return Refuse(verdict, 505);
  }

  // Framing: only what cannot be read two ways passes.
  int transfer_encodings = 0, content_lengths = 0, hosts = 0;
  std::string_view transfer_encoding, content_length, host_value;
  // Counts the fields as well as keeping their values, since a repeated framing or Host header is
  // refused below even when its copies agree.
  for (const auto& field : request) {
    switch (field.name()) {
      case bhttp::field::transfer_encoding:
        ++transfer_encodings;
        transfer_encoding = TrimBlanks(field.value());
        break;
      case bhttp::field::content_length:
        ++content_lengths;
        content_length = TrimBlanks(field.value());
        break;
      case bhttp::field::host:
        ++hosts;
        host_value = TrimBlanks(field.value());
        break;
      default:
        break;
    }
  }
  // A comma means a list of codings, so "gzip, chunked" gets 400 while a lone "gzip" gets 501.
  // Transfer-Encoding next to Content-Length is refused because the two could give the body
  // different ends.
  if (transfer_encodings > 0) {
    if (!http11 || transfer_encodings > 1 || content_lengths > 0 ||
        transfer_encoding.find(',') != std::string_view::npos) {
      return Refuse(verdict, 400);
    }
    if (!EqualsNoCase(transfer_encoding, "chunked")) {
      return Refuse(verdict, 501);
    }
  }
  if (content_lengths > 1 || (content_lengths == 1 && !IsDigits(content_length))) {
    return Refuse(verdict, 400);
  }
  std::string_view method = request.method_string();
  // A tunnel is nothing a file server opens; any answer but a refusal would read as one.
  if (method == "CONNECT") return Refuse(verdict, 400);
  // Without either header the end of an upload's body is unknown, hence 411 Length Required. Other
  // methods pass and count as having no body.
  if (transfer_encodings == 0 && content_lengths == 0 &&
      (EqualsNoCase(method, "POST") || EqualsNoCase(method, "PUT"))) {
    return Refuse(verdict, 411);
  }

  // Target: origin form, or absolute form naming the host itself.
  std::string_view target = request.target();
  std::string absolute_host;
  if (!target.empty() && target.front() != '/') {
    std::string_view rest;
    if (EqualsNoCase(target.substr(0, 7), "http://")) {
      rest = target.substr(7);
    } else {
      return Refuse(verdict, 400);
    }
    std::size_t end = rest.find_first_of("/?");
    absolute_host = std::string(rest.substr(0, end));
    target = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
    if (target.front() == '?') {
      return Refuse(verdict, 400);
    }
  }
  // HTTP/1.1 needs exactly one Host header, even with an absolute target; HTTP/1.0 may leave it
  // out.
  if (target.empty() || hosts > 1 || (http11 && hosts == 0)) {
    return Refuse(verdict, 400);
  }
  // A host named in the target wins over the Host header.
  std::string authority = !absolute_host.empty() ? absolute_host : std::string(host_value);
  std::string host, port;
  if (!SplitHost(authority, host, port)) {
    return Refuse(verdict, 400);
  }
  if (authority.empty()) host = facts.local_host;
  // The display form names the port the request came in on when the client left it out.
  if (port.empty()) port = facts.local_port;

  // The prefix is matched against the path as sent, before any percent-decoding.
  std::size_t question = target.find('?');
  std::string_view path = target.substr(0, question);
  if (!matches_prefix(host, path)) {
    return Refuse(verdict, 404);
  }

  bool asks_close = false, asks_keep_alive = false;
  for (const auto& token : bhttp::token_list{request[bhttp::field::connection]}) {
    asks_close = asks_close || EqualsNoCase(token, "close");
    asks_keep_alive = asks_keep_alive || EqualsNoCase(token, "keep-alive");
  }
  // HTTP/1.1 keeps the connection unless "close" is asked for; HTTP/1.0 closes it unless
  // "keep-alive" is. When both tokens appear, "close" wins.
  verdict.client_wants_close = http11 ? asks_close : !asks_keep_alive || asks_close;
  verdict.expect_continue =
      http11 && EqualsNoCase(TrimBlanks(request[bhttp::field::expect]), "100-continue");

  HttpRequest::Fields& fields = verdict.fields;
  fields.method = std::string(method);
  fields.host = host;
  // For "/a%20b?x=1" the local path is "/a b", while path_and_query keeps the target undecoded.
  fields.local_path = PercentDecode(path);
  fields.path_and_query = std::string(target);
  // Decoding can produce bytes that are not valid UTF-8, so the display URL takes sanitized text
  // while local_path keeps the raw bytes.
  fields.url = "http://" + text::SanitizeUtf8(host);
  if (!port.empty() && port != "80") fields.url += ":" + port;
  fields.url += text::SanitizeUtf8(fields.local_path);
  if (question != std::string_view::npos) {
    fields.url += "?" + text::SanitizeUtf8(PercentDecode(target.substr(question + 1)));
  }
  fields.remote_address = facts.remote_address;
  fields.is_head = request.method() == bhttp::verb::head;
  for (const auto& field : request) {
    std::string_view name = field.name_string();
    std::string_view value = TrimBlanks(field.value());
    auto same = std::find_if(fields.headers.begin(), fields.headers.end(),
                             [&](const auto& entry) { return EqualsNoCase(entry.first, name); });
    // A repeated header keeps the place and spelling of its first occurrence but takes the value
    // of the last, so each name appears once whatever its letter case.
    if (same != fields.headers.end()) {
      same->second = std::string(value);
    } else {
      fields.headers.emplace_back(std::string(name), std::string(value));
    }
  }

  return verdict;
}

}  // namespace lopak::http
