/*
 * Turns UTF-8 text into HTML text in one pass from left to right. ASCII bytes are looked up in a
 * small entity table and other bytes go through the shared UTF-8 decoder; whatever needs replacing
 * is handed to one local function, which first copies the unchanged stretch before it. The scan
 * position and the start of the pending stretch must stay in step, or bytes would be lost or
 * doubled.
 */
#include "text/html_encoding.hpp"

#include <array>
#include <charconv>
#include <cstdint>

#include "text/text_encoding.hpp"

namespace lopak::text {
namespace {

constexpr std::string_view kUtf8ReplacementCharacter = "\xEF\xBF\xBD";

// An empty result means that the character stands for itself.
std::string_view AsciiEntity(char c) {
  switch (c) {
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '&':
      return "&amp;";
    case '"':
      return "&quot;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

std::string HtmlEncode(std::string_view utf8) {
  // The output is only started at the first replacement, so a text with nothing to replace
  // costs one scan and one copy; unchanged stretches are appended whole.
  std::string out;
  bool replaced = false;
  std::size_t run_start = 0;
  // For "a<b" the call with offset 1 appends "a" and "&lt;" and sets run_start to 2; the final
  // append then adds "b".
  const auto replace = [&](std::size_t offset, std::size_t length, std::string_view with) {
    if (!replaced) {
      out.reserve(utf8.size() + utf8.size() / 8 + 16);
      replaced = true;
    }
    out.append(utf8.substr(run_start, offset - run_start));
    out.append(with);
    run_start = offset + length;
  };

  std::size_t offset = 0;
  while (offset < utf8.size()) {
    char c = utf8[offset];
    if (static_cast<unsigned char>(c) < 0x80) {
      std::string_view entity = AsciiEntity(c);
      if (!entity.empty()) replace(offset, 1, entity);
      ++offset;
      continue;
    }
    DecodedCodePoint decoded = DecodeUtf8At(utf8, offset);
    if (!decoded.valid) {
      replace(offset, decoded.length, kUtf8ReplacementCharacter);
    } else if ((decoded.code_point >= 0xA0 && decoded.code_point <= 0xFF) ||
               decoded.code_point > 0xFFFF) {
      // The largest code point, 1114111, has seven digits, so a reference takes at most ten
      // characters and to_chars cannot run out of room.
      std::array<char, 16> reference{'&', '#'};
      char* end = std::to_chars(reference.data() + 2, reference.data() + reference.size(),
                                static_cast<std::uint32_t>(decoded.code_point))
                      .ptr;
      *end++ = ';';
      replace(offset, decoded.length,
              std::string_view(reference.data(), static_cast<std::size_t>(end - reference.data())));
    }
    offset += decoded.length;
  }

  if (!replaced) return std::string(utf8);
  out.append(utf8.substr(run_start));
  return out;
}

}  // namespace lopak::text
