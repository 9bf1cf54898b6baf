#pragma once

#include <string>
#include <string_view>

namespace lopak::http {

// A registered prefix taken apart: "http://*:713/" gives scheme http, host *, port 713, path /.
struct UrlPrefix {
  std::string text;
  std::string scheme;  // lower case
  std::string host;    // as written; IPv6 literals without brackets
  std::string port;    // as written, possibly empty or not a number
  std::string path;    // begins and ends with "/"
  bool IsWildcard() const { return host == "*" || host == "+"; }
};

// Checks the form in this order: scheme, host part, final "/"; throws ListenerError with the
// user-visible message. The port is checked when the listener starts.
UrlPrefix ParseUrlPrefix(std::string_view text);

// Percent-decodes a path or query; escapes that are not two hex digits stay as they are.
std::string PercentDecode(std::string_view text);

}  // namespace lopak::http
