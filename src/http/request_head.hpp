#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "http/http_context.hpp"

namespace lopak::http {

// What the connection knows of itself, for a request that names no host.
struct HeadFacts {
  std::string remote_address;
  std::string local_host;
  std::string local_port;
};

// The listener's verdict on one parsed request head.
struct HeadVerdict {
  int refusal = 0;  // the status the listener answers itself (then closes); 0 when it passes
  bool http11 = true;
  bool client_wants_close = false;
  bool expect_continue = false;
  HttpRequest::Fields fields;
};

// Checks framing (only what cannot be read two ways passes: one "chunked" on HTTP/1.1, or one
// Content-Length of plain digits), the target form, the host and the prefix, and builds the
// request's fields.
HeadVerdict InspectRequestHead(
    const boost::beast::http::request_header<>& head, const HeadFacts& facts,
    const std::function<bool(std::string_view host, std::string_view path)>& matches_prefix);

}  // namespace lopak::http
