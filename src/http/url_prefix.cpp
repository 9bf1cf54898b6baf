/*
 * Takes a listener prefix apart into scheme, host, port and path, and decodes percent escapes for
 * request paths and queries. ParseUrlPrefix works on views into the given text and copies the
 * pieces into the result, throwing ListenerError at the first rule broken. The port is passed on
 * as plain text without a check.
 */
#include "http/url_prefix.hpp"

#include "http/http_listener.hpp"
#include "text/ascii.hpp"

namespace lopak::http {
namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text::EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// Returns -1 for anything but a hex digit, which PercentDecode takes as "leave the escape alone".
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

UrlPrefix ParseUrlPrefix(std::string_view text) {
  UrlPrefix prefix;
  prefix.text = std::string(text);
  std::size_t scheme_length;
  if (StartsWithNoCase(text, "http://")) {
    prefix.scheme = "http";
    scheme_length = 7;
  } else if (StartsWithNoCase(text, "https://")) {
    prefix.scheme = "https";
    scheme_length = 8;
  } else {
    throw ListenerError("Only Uri prefixes starting with 'http://' or 'https://' are supported.");
  }
  std::string_view rest = text.substr(scheme_length);
  // The host part ends at the first "/", or at the first ":" outside square brackets.
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // In "[::1]:713" the colons inside the brackets are skipped and the scan stops at index 5,
  // giving host "::1" and port "713".
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  if (host_end == 0) throw ListenerError("Only Uri prefixes with a valid hostname are supported.");
  if (text.empty() || text.back() != '/') {
    throw ListenerError("Only Uri prefixes ending in '/' are allowed.");
  }
  std::string_view host = authority.substr(0, host_end);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  prefix.host = std::string(host);
  if (host_end < authority.size()) prefix.port = std::string(authority.substr(host_end + 1));
  prefix.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  return prefix;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits. Decoded output is not scanned again, so "%2541" becomes "%41" and
        // not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace lopak::http
