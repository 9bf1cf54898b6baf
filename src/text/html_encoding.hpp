#pragma once

#include <string>
#include <string_view>

namespace lopak::text {

// HTML-encodes UTF-8 text: < > & " ' as entities, U+00A0..U+00FF and code points above U+FFFF
// as decimal references, invalid sequences as U+FFFD; everything else unchanged.
std::string HtmlEncode(std::string_view utf8);

}  // namespace lopak::text
