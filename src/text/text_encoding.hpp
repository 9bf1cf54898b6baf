#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace lopak::text {

// Converts UTF-8 text to the bytes of one encoding, without a byte-order mark. Input bytes that
// are not valid UTF-8 count as U+FFFD; what the encoding cannot carry is replaced, never refused.
class TextEncoding {
 public:
  virtual ~TextEncoding() = default;
  virtual std::string Encode(std::string_view utf8) const = 0;
};

// A charset name that names no encoding we have.
class UnsupportedEncodingError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One of the UTF-7 names: known, and refused.
class Utf7DisabledError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The encoding a charset name selects, letter case ignored; throws the two errors above.
const TextEncoding& SelectTextEncoding(std::string_view charset_name);

const TextEncoding& Utf8Encoding();

// The text with every sequence that is not valid UTF-8 replaced by U+FFFD.
std::string SanitizeUtf8(std::string_view bytes);

// One code point read from UTF-8 bytes. An invalid sequence reads as U+FFFD with the length of
// its maximal subpart: the longest start of a well-formed sequence, or else one byte.
struct DecodedCodePoint {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// Decodes the code point that starts at `offset`; `offset` must be less than `bytes.size()`.
DecodedCodePoint DecodeUtf8At(std::string_view bytes, std::size_t offset);

}  // namespace lopak::text
