/*
 * Reads UTF-8 one code point at a time and writes it out again in the encoding that a charset name
 * selects. DecodeUtf8At is the one place that judges validity; the cleaning of UTF-8 and the other
 * encoders build on it, so they agree on where an invalid sequence ends. The encoders are
 * stateless constant objects shared by all callers, and the name table points at them. Selection
 * lowers the name's ASCII letters, tries the supported names, then the refused ones, and throws
 * when nothing matches.
 */
#include "text/text_encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace lopak::text {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;
constexpr std::string_view kUtf8ReplacementCharacter = "\xEF\xBF\xBD";

struct Latin1LookAlike {
  char32_t code_point;
  char ascii;
};

constexpr Latin1LookAlike kLatin1LookAlikes[] = {
#include "text/latin1_lookalike.inc"
};

// Latin1TextEncoding finds its rows by binary search, so a row out of order could be missed; this
// stops the build instead.
static_assert(std::is_sorted(std::begin(kLatin1LookAlikes), std::end(kLatin1LookAlikes),
                             [](const Latin1LookAlike& a, const Latin1LookAlike& b) {
                               return a.code_point < b.code_point;
                             }));

// Length of the leading run of ASCII bytes, eight bytes at a time: listings are mostly ASCII.
std::size_t AsciiPrefixLength(std::string_view bytes) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t offset = 0;
  while (offset + 8 <= bytes.size()) {
    std::uint64_t word;
    // memcpy reads the eight bytes without asking for an aligned address. The test looks at the
    // top bit of each byte, so byte order does not matter.
    std::memcpy(&word, bytes.data() + offset, sizeof word);
    // The word only tells that some byte is not ASCII; the byte loop below finds which. With
    // twelve bytes and the first non-ASCII one at index 11, the word loop stops at 8 and the byte
    // loop at 11.
    if ((word & kHighBits) != 0) break;
    offset += 8;
  }
  while (offset < bytes.size() && static_cast<unsigned char>(bytes[offset]) < 0x80) ++offset;
  return offset;
}

// Offset of the first byte that starts an invalid sequence, or bytes.size() when there is none.
std::size_t FindInvalidUtf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (true) {
    offset += AsciiPrefixLength(bytes.substr(offset));
    // This check must come before the decoder, which may not be called at the end of the text.
    if (offset == bytes.size()) return offset;
    DecodedCodePoint decoded = DecodeUtf8At(bytes, offset);
    if (!decoded.valid) return offset;
    offset += decoded.length;
  }
}

// Calls write(code point) for each code point of the text, invalid sequences as U+FFFD.
template <typename WriteCodePoint>
void ForEachCodePoint(std::string_view utf8, WriteCodePoint write) {
  // The loop ends because the decoder reports a length of at least 1, for invalid input too.
  std::size_t offset = 0;
  while (offset < utf8.size()) {
    DecodedCodePoint decoded = DecodeUtf8At(utf8, offset);
    write(decoded.code_point);
    offset += decoded.length;
  }
}

class Utf8TextEncoding final : public TextEncoding {
 public:
  std::string Encode(std::string_view utf8) const override { return SanitizeUtf8(utf8); }
};

class Utf16TextEncoding final : public TextEncoding {
 public:
  explicit constexpr Utf16TextEncoding(bool big_endian) : big_endian_(big_endian) {}

  std::string Encode(std::string_view utf8) const override {
    std::string out;
    // Two bytes per input byte is the upper bound: an ASCII byte becomes one unit, and a four-byte
    // sequence becomes two units.
    out.reserve(utf8.size() * 2);
    ForEachCodePoint(utf8, [&](char32_t code_point) {
      if (code_point >= 0x10000) {
        // Code points above U+FFFF become a surrogate pair. For U+1F600 the offset is 0xF600; its
        // upper ten bits give 0xD83D and its lower ten bits 0xDE00. The decoder never yields a
        // surrogate itself, so the other branch can write the value as it is.
        char32_t offset = code_point - 0x10000;
        AppendUnit(out, static_cast<std::uint16_t>(0xD800 + (offset >> 10)));
        AppendUnit(out, static_cast<std::uint16_t>(0xDC00 + (offset & 0x3FF)));
      } else {
        AppendUnit(out, static_cast<std::uint16_t>(code_point));
      }
    });
    return out;
  }

 private:
  void AppendUnit(std::string& out, std::uint16_t unit) const {
    char high = static_cast<char>(unit >> 8);
    char low = static_cast<char>(unit & 0xFF);
    if (big_endian_) {
      out.push_back(high);
      out.push_back(low);
    } else {
      out.push_back(low);
      out.push_back(high);
    }
  }

  bool big_endian_;
};

class Utf32TextEncoding final : public TextEncoding {
 public:
  explicit constexpr Utf32TextEncoding(bool big_endian) : big_endian_(big_endian) {}

  std::string Encode(std::string_view utf8) const override {
    std::string out;
    out.reserve(utf8.size() * 4);
    ForEachCodePoint(utf8, [&](char32_t code_point) {
      std::array<char, 4> bytes;
      for (int i = 0; i < 4; ++i) {
        // U+1F600 comes out as 00 01 F6 00 in big-endian order and as 00 F6 01 00 in little-endian
        // order.
        int shift = big_endian_ ? 8 * (3 - i) : 8 * i;
        bytes[i] = static_cast<char>((code_point >> shift) & 0xFF);
      }
      out.append(bytes.data(), bytes.size());
    });
    return out;
  }

 private:
  bool big_endian_;
};

class AsciiTextEncoding final : public TextEncoding {
 public:
  std::string Encode(std::string_view utf8) const override {
    std::string out;
    out.reserve(utf8.size());
    ForEachCodePoint(utf8, [&](char32_t code_point) {
      // An invalid sequence arrives as U+FFFD and so becomes a single "?", however many bytes it
      // had.
      out.push_back(code_point < 0x80 ? static_cast<char>(code_point) : '?');
    });
    return out;
  }
};

class Latin1TextEncoding final : public TextEncoding {
 public:
  std::string Encode(std::string_view utf8) const override {
    std::string out;
    out.reserve(utf8.size());
    ForEachCodePoint(utf8, [&](char32_t code_point) {
      // Latin-1 byte values equal the first 256 code points, so U+00E9 is simply the byte E9; only
      // higher code points need the table.
      out.push_back(code_point <= 0xFF ? static_cast<char>(code_point) : LookAlike(code_point));
    });
    return out;
  }

 private:
  static char LookAlike(char32_t code_point) {
    const auto* row = std::lower_bound(
        std::begin(kLatin1LookAlikes), std::end(kLatin1LookAlikes), code_point,
        [](const Latin1LookAlike& entry, char32_t value) { return entry.code_point < value; });
    // lower_bound gives the first row that is not below the code point, which may be a different
    // one or the end, so both must be checked.
    if (row != std::end(kLatin1LookAlikes) && row->code_point == code_point) return row->ascii;
    return '?';
  }
};

// SelectTextEncoding and Utf8Encoding hand out references to these objects, so they must last as
// long as the program.
const Utf8TextEncoding kUtf8;
const Utf16TextEncoding kUtf16Le(false);
const Utf16TextEncoding kUtf16Be(true);
const Utf32TextEncoding kUtf32Le(false);
const Utf32TextEncoding kUtf32Be(true);
const AsciiTextEncoding kAscii;
const Latin1TextEncoding kLatin1;

struct NamedEncoding {
  std::string_view name;
  const TextEncoding* encoding;
};

// Names must be written in lower case here, because only the requested name is lowered before the
// comparison. A plain "utf-16" or "utf-32" means little-endian.
constexpr NamedEncoding kEncodingNames[] = {
    {"utf-8", &kUtf8},
    {"unicode-1-1-utf-8", &kUtf8},
    {"unicode-2-0-utf-8", &kUtf8},
    {"x-unicode-1-1-utf-8", &kUtf8},
    {"x-unicode-2-0-utf-8", &kUtf8},
    {"utf-16", &kUtf16Le},
    {"utf-16le", &kUtf16Le},
    {"unicode", &kUtf16Le},
    {"ucs-2", &kUtf16Le},
    {"iso-10646-ucs-2", &kUtf16Le},
    {"utf-16be", &kUtf16Be},
    {"unicodefffe", &kUtf16Be},
    {"utf-32", &kUtf32Le},
    {"utf-32le", &kUtf32Le},
    {"utf-32be", &kUtf32Be},
    {"us-ascii", &kAscii},
    {"ascii", &kAscii},
    {"us", &kAscii},
    {"ansi_x3.4-1968", &kAscii},
    {"ansi_x3.4-1986", &kAscii},
    {"cp367", &kAscii},
    {"csascii", &kAscii},
    {"ibm367", &kAscii},
    {"iso-ir-6", &kAscii},
    {"iso646-us", &kAscii},
    {"iso_646.irv:1991", &kAscii},
    {"iso-8859-1", &kLatin1},
    {"latin1", &kLatin1},
    {"l1", &kLatin1},
    {"cp819", &kLatin1},
    {"csisolatin1", &kLatin1},
    {"ibm819", &kLatin1},
    {"iso-ir-100", &kLatin1},
    {"iso8859-1", &kLatin1},
    {"iso_8859-1", &kLatin1},
    {"iso_8859-1:1987", &kLatin1},
};

// Kept apart from the table above so that these names get their own error type instead of counting
// as unknown.
constexpr std::string_view kUtf7Names[] = {
    "utf-7",
    "csunicode11utf7",
    "unicode-1-1-utf-7",
    "unicode-2-0-utf-7",
    "x-unicode-1-1-utf-7",
    "x-unicode-2-0-utf-7",
};

// Changes only A to Z, whatever the locale; bytes of 0x80 and above stay as they are.
std::string ToAsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

}  // namespace

// E4 B8 AD decodes like this: the lead gives 4, B8 makes it 0x138, and AD makes it 0x4E2D. Each
// following byte adds its lower six bits.
DecodedCodePoint DecodeUtf8At(std::string_view bytes, std::size_t offset) {
  const auto byte_at = [&](std::size_t index) {
    return static_cast<unsigned char>(bytes[offset + index]);
  };
  unsigned char lead = byte_at(0);
  if (lead < 0x80) return {lead, 1, true};

  // The second byte's range depends on the lead: it is what rules out overlong forms, encoded
  // surrogates (ED A0..BF) and code points above U+10FFFF.
  std::size_t length;
  char32_t code_point;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code_point = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code_point = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // Reached by bytes 80..BF, which cannot start a sequence, by C0 and C1, which could only start
    // overlong forms, and by F5..FF.
    return {kReplacementCharacter, 1, false};
  }

  for (std::size_t index = 1; index < length; ++index) {
    if (offset + index >= bytes.size()) return {kReplacementCharacter, index, false};
    unsigned char next = byte_at(index);
    // The index equals the number of bytes accepted so far, so the offending byte is not consumed:
    // F0 9F 41 reports length 2, and 41 is then read as "A". With E0 80 the second byte already
    // fails, which gives length 1.
    if (next < low || next > high) return {kReplacementCharacter, index, false};
    code_point = (code_point << 6) | (next & 0x3F);
    // The narrowed range holds for the second byte only; later ones may be anything in 80..BF.
    low = 0x80;
    high = 0xBF;
  }
  return {code_point, length, true};
}

std::string SanitizeUtf8(std::string_view bytes) {
  std::size_t invalid = FindInvalidUtf8(bytes);
  // Valid text comes back byte for byte, so cleaning a text twice changes nothing more.
  if (invalid == bytes.size()) return std::string(bytes);

  std::string out;
  out.reserve(bytes.size() + 16);
  std::size_t run_start = 0;
  // Decoding resumes at the first bad sequence, while run_start stays 0 so that the valid start is
  // still copied. For "a", FF, "b" the loop appends "a" and U+FFFD, and the last append adds "b".
  std::size_t offset = invalid;
  while (offset < bytes.size()) {
    DecodedCodePoint decoded = DecodeUtf8At(bytes, offset);
    if (!decoded.valid) {
      out.append(bytes.substr(run_start, offset - run_start));
      out.append(kUtf8ReplacementCharacter);
      run_start = offset + decoded.length;
    }
    offset += decoded.length;
  }
  out.append(bytes.substr(run_start));
  return out;
}

const TextEncoding& Utf8Encoding() { return kUtf8; }

const TextEncoding& SelectTextEncoding(std::string_view charset_name) {
  // Nothing is trimmed, so a name with a space around it is not found. The errors below quote the
  // name as the caller wrote it.
  std::string lower = ToAsciiLower(charset_name);
  for (const NamedEncoding& entry : kEncodingNames) {
    if (entry.name == lower) return *entry.encoding;
  }
  for (std::string_view name : kUtf7Names) {
    if (name == lower) {
      throw Utf7DisabledError("Support for UTF-7 is disabled: '" + std::string(charset_name) +
                              "'.");
    }
  }
  throw UnsupportedEncodingError("'" + std::string(charset_name) +
                                 "' is not a supported encoding name.");
}

}  // namespace lopak::text
