#pragma once

#include <string>
#include <string_view>

namespace lopak::text {

// The Base64 of the bytes: standard alphabet ("+", "/"), padded with "=" to a multiple of four.
std::string EncodeBase64(std::string_view bytes);

}  // namespace lopak::text
