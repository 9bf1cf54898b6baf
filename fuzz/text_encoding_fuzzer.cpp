// Fuzzes the text side: SanitizeUtf8, HtmlEncode, every TextEncoding's Encode and
// SelectTextEncoding. The input is any bytes, taken as the text and also as a charset name.
// Results are compared with a reading of UTF-8 written independently (utf8_reference.hpp).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/html_encoding.hpp"
#include "text/text_encoding.hpp"
#include "utf8_reference.hpp"

namespace {

namespace text = lopak::text;
using lopak::fuzz::DecodeUtf8Reference;
using lopak::fuzz::EncodeUtf8;
using lopak::fuzz::IsValidUtf8;

// Each input is decoded once by the reference decoder, and the sanitize, HTML and encoding checks
// receive both the raw bytes and those code points. A check either builds the expected output from
// the code points and compares it, or turns the produced bytes back into code points, so the
// library is not measured only against itself. The charset-name check needs just the raw bytes and
// two constant tables. The checks change no shared state, so their order does not affect what each
// one demands.
void CheckSanitize(std::string_view input, const std::u32string& code_points) {
  std::string sanitized = text::SanitizeUtf8(input);
  LOPAK_FUZZ_CHECK(IsValidUtf8(sanitized), std::string(input) + " -> " + sanitized);
  // A lead byte cut off at the end becomes one U+FFFD: the bytes 41 C3 decode to U+0041 U+FFFD, so
  // 41 EF BF BD is expected.
  LOPAK_FUZZ_CHECK(sanitized == EncodeUtf8(code_points), std::string(input) + " -> " + sanitized);
  // U+FFFD is itself well-formed, so a second pass has nothing left to replace.
  LOPAK_FUZZ_CHECK(text::SanitizeUtf8(sanitized) == sanitized, sanitized + " (twice)");
  // Written as an implication: ill-formed input passes here, while well-formed input must come
  // back byte for byte.
  LOPAK_FUZZ_CHECK(!IsValidUtf8(input) || sanitized == input, std::string(input));
}

// HtmlEncode's table applied to each code point: five entities, decimal references for
// U+00A0..U+00FF and above U+FFFF, every other character as it is.
std::string ExpectedHtml(const std::u32string& code_points) {
  std::string out;
  for (char32_t c : code_points) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // U+00E9 becomes "&#233;" and U+1F600 becomes "&#128512;", while U+0100 and the controls
        // U+0080..U+009F fall through to plain UTF-8.
        if ((c >= 0xA0 && c <= 0xFF) || c > 0xFFFF) {
          out += "&#" + std::to_string(static_cast<std::uint32_t>(c)) + ";";
        } else {
          lopak::fuzz::AppendUtf8(out, c);
        }
    }
  }
  return out;
}

void CheckHtmlEncode(std::string_view input, const std::u32string& code_points) {
  std::string encoded = text::HtmlEncode(input);
  const std::string detail = std::string(input) + " -> " + encoded;
  LOPAK_FUZZ_CHECK(IsValidUtf8(encoded), detail);
  // "&" is left out of this set because the entities themselves begin with it; the loop below
  // judges each one by what follows.
  LOPAK_FUZZ_CHECK(encoded.find_first_of("<>\"'") == std::string::npos, detail);
  // Every "&" that is left starts an entity: nothing of the input can pass for one.
  for (std::size_t amp = encoded.find('&'); amp != std::string::npos;
       amp = encoded.find('&', amp + 1)) {
    std::string_view rest = std::string_view(encoded).substr(amp);
    bool entity = rest.substr(0, 4) == "&lt;" || rest.substr(0, 4) == "&gt;" ||
                  rest.substr(0, 5) == "&amp;" || rest.substr(0, 6) == "&quot;";
    // The numeric form also covers the apostrophe, which is written as "&#39;" and so is missing
    // from the named entities above.
    if (!entity && rest.substr(0, 2) == "&#") {
      std::size_t digits = 2;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      // At least one digit and a closing semicolon are required, so "&#;" and a "&#39" cut off by
      // the end both fail. The bound is tested before the semicolon is read.
      entity = digits > 2 && digits < rest.size() && rest[digits] == ';';
    }
    LOPAK_FUZZ_CHECK(entity, detail);
  }
  // No character that is written as a reference is left as it was.
  for (char32_t c : DecodeUtf8Reference(encoded)) {
    LOPAK_FUZZ_CHECK(!(c >= 0xA0 && c <= 0xFF) && c <= 0xFFFF, detail);
  }
  LOPAK_FUZZ_CHECK(encoded == ExpectedHtml(code_points), detail + ", expected " +
                                                              ExpectedHtml(code_points));
  // Ill-formed bytes must be replaced in the same way whether HtmlEncode meets them itself or
  // SanitizeUtf8 has already done so.
  LOPAK_FUZZ_CHECK(text::HtmlEncode(text::SanitizeUtf8(input)) == encoded, detail);
}

// Builds the unit from its most significant byte down, reading forwards for big-endian and
// backwards for little-endian. The little-endian bytes E9 00 are taken as 00, then E9, giving
// 0x00E9. The caller must make sure that offset + width lies within the bytes; a width of up to 4
// fits the result.
std::uint32_t ReadUnit(std::string_view bytes, std::size_t offset, std::size_t width,
                       bool big_endian) {
  std::uint32_t unit = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // Without the unsigned cast, a byte such as E9 could be sign-extended where char is signed and
    // set the upper bits of the unit.
    auto byte = static_cast<unsigned char>(bytes[offset + (big_endian ? i : width - 1 - i)]);
    unit = (unit << 8) | byte;
  }
  return unit;
}

void CheckUtf16(std::string_view input, const std::u32string& code_points, bool big_endian) {
  std::string encoded =
      text::SelectTextEncoding(big_endian ? "utf-16be" : "utf-16le").Encode(input);
  const std::string detail = std::string(input) + " -> " + encoded;
  // An even size guarantees that each step of two bytes below has a whole unit to read.
  LOPAK_FUZZ_CHECK(encoded.size() % 2 == 0, detail);
  std::u32string decoded;
  for (std::size_t offset = 0; offset < encoded.size(); offset += 2) {
    std::uint32_t unit = ReadUnit(encoded, offset, 2, big_endian);
    // A low surrogate seen here has no partner, since the low half of a proper pair is consumed
    // together with its high half further down.
    LOPAK_FUZZ_CHECK(unit < 0xDC00 || unit > 0xDFFF, detail + ": a lone low surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      LOPAK_FUZZ_CHECK(offset + 2 < encoded.size(), detail + ": a cut surrogate pair");
      // This advance covers the low half, and the loop's own step then moves past it to the next
      // character.
      offset += 2;
      std::uint32_t low = ReadUnit(encoded, offset, 2, big_endian);
      LOPAK_FUZZ_CHECK(low >= 0xDC00 && low <= 0xDFFF, detail + ": a lone high surrogate");
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    decoded.push_back(static_cast<char32_t>(unit));
  }
  LOPAK_FUZZ_CHECK(decoded == code_points, detail);
}

void CheckUtf32(std::string_view input, const std::u32string& code_points, bool big_endian) {
  std::string encoded =
      text::SelectTextEncoding(big_endian ? "utf-32be" : "utf-32le").Encode(input);
  const std::string detail = std::string(input) + " -> " + encoded;
  // UTF-32 has one four-byte unit per code point and no pairs, so the size is known exactly. It is
  // compared first because the loop reads by code point index.
  LOPAK_FUZZ_CHECK(encoded.size() == 4 * code_points.size(), detail);
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    LOPAK_FUZZ_CHECK(ReadUnit(encoded, 4 * i, 4, big_endian) == code_points[i], detail);
  }
}

void CheckAscii(std::string_view input, const std::u32string& code_points) {
  std::string encoded = text::SelectTextEncoding("us-ascii").Encode(input);
  const std::string detail = std::string(input) + " -> " + encoded;
  // One byte per code point, not per input byte or UTF-16 unit: C3 A9 becomes a single "?", and so
  // does U+1F600.
  LOPAK_FUZZ_CHECK(encoded.size() == code_points.size(), detail);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto byte = static_cast<unsigned char>(encoded[i]);
    LOPAK_FUZZ_CHECK(byte < 0x80, detail);
    LOPAK_FUZZ_CHECK(byte == (code_points[i] < 0x80 ? code_points[i] : U'?'), detail);
  }
}

// The look-alikes that are the table's known rows, or '\0' where any printable ASCII character
// may stand; '?' past the table's last row.
char KnownLookAlike(char32_t c) {
  // The full-width forms lie at a fixed distance from ASCII: 0xFF01 - 0xFEE0 is 0x21, "!", and
  // 0xFF5E gives 0x7E, "~".
  if (c >= 0xFF01 && c <= 0xFF5E) return static_cast<char>(c - 0xFEE0);
  switch (c) {
    case 0x0100:
      return 'A';
    case 0x0101:
      return 'a';
    case 0x0141:
      return 'L';
    case 0x2013:
    case 0x2014:
      return '-';
    case 0x2018:
    case 0x2019:
      return '\'';
    case 0x201C:
    case 0x201D:
      return '"';
    case 0x2026:
      return '.';
    default:
      // Below the table's first row and past its last there is no look-alike.
      return c > 0xFF5E ? '?' : '\0';
  }
}

void CheckLatin1(std::string_view input, const std::u32string& code_points) {
  std::string encoded = text::SelectTextEncoding("iso-8859-1").Encode(input);
  const std::string detail = std::string(input) + " -> " + encoded;
  LOPAK_FUZZ_CHECK(encoded.size() == code_points.size(), detail);
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    auto byte = static_cast<unsigned char>(encoded[i]);
    char32_t c = code_points[i];
    // Code points up to U+00FF keep their value as the byte, including the controls
    // U+0080..U+009F.
    if (c <= 0xFF) {
      LOPAK_FUZZ_CHECK(byte == c, detail);
      continue;
    }
    LOPAK_FUZZ_CHECK(byte >= 0x20 && byte <= 0x7E, detail);
    char known = KnownLookAlike(c);
    LOPAK_FUZZ_CHECK(known == '\0' || byte == static_cast<unsigned char>(known),
                     detail);
  }
}

void CheckEncodings(std::string_view input, const std::u32string& code_points) {
  // UTF-8 is tried both on a directly built encoding and on the one selected by name, so that the
  // two routes must agree.
  LOPAK_FUZZ_CHECK(text::Utf8Encoding().Encode(input) == EncodeUtf8(code_points),
                   std::string(input));
  LOPAK_FUZZ_CHECK(text::SelectTextEncoding("utf-8").Encode(input) == EncodeUtf8(code_points),
                   std::string(input));
  CheckUtf16(input, code_points, false);
  CheckUtf16(input, code_points, true);
  CheckUtf32(input, code_points, false);
  CheckUtf32(input, code_points, true);
  CheckAscii(input, code_points);
  CheckLatin1(input, code_points);
}

// The accepted names and what a probe of "A" and U+00E9 becomes under each.
struct KnownName {
  std::string_view name;
  std::string_view probe;
};

// Names are in lower case because they are compared with a lowered copy of the input. Probes with
// zero bytes carry an explicit length, since a view made from the bare literal would end at the
// first zero: "A" alone for UTF-16LE, nothing at all for UTF-16BE.
constexpr KnownName kKnownNames[] = {
    {"utf-8", "A\xC3\xA9"},
    {"unicode-1-1-utf-8", "A\xC3\xA9"},
    {"unicode-2-0-utf-8", "A\xC3\xA9"},
    {"x-unicode-1-1-utf-8", "A\xC3\xA9"},
    {"x-unicode-2-0-utf-8", "A\xC3\xA9"},
    {"utf-16", std::string_view("A\0\xE9\0", 4)},
    {"utf-16le", std::string_view("A\0\xE9\0", 4)},
    {"unicode", std::string_view("A\0\xE9\0", 4)},
    {"ucs-2", std::string_view("A\0\xE9\0", 4)},
    {"iso-10646-ucs-2", std::string_view("A\0\xE9\0", 4)},
    {"utf-16be", std::string_view("\0A\0\xE9", 4)},
    {"unicodefffe", std::string_view("\0A\0\xE9", 4)},
    {"utf-32", std::string_view("A\0\0\0\xE9\0\0\0", 8)},
    {"utf-32le", std::string_view("A\0\0\0\xE9\0\0\0", 8)},
    {"utf-32be", std::string_view("\0\0\0A\0\0\0\xE9", 8)},
    {"us-ascii", "A?"},
    {"ascii", "A?"},
    {"us", "A?"},
    {"ansi_x3.4-1968", "A?"},
    {"ansi_x3.4-1986", "A?"},
    {"cp367", "A?"},
    {"csascii", "A?"},
    {"ibm367", "A?"},
    {"iso-ir-6", "A?"},
    {"iso646-us", "A?"},
    {"iso_646.irv:1991", "A?"},
    {"iso-8859-1", "A\xE9"},
    {"latin1", "A\xE9"},
    {"l1", "A\xE9"},
    {"cp819", "A\xE9"},
    {"csisolatin1", "A\xE9"},
    {"ibm819", "A\xE9"},
    {"iso-ir-100", "A\xE9"},
    {"iso8859-1", "A\xE9"},
    {"iso_8859-1", "A\xE9"},
    {"iso_8859-1:1987", "A\xE9"},
};

// Kept apart from the accepted names because these must be refused with Utf7DisabledError, not
// with the general unsupported error.
constexpr std::string_view kUtf7Names[] = {
    "utf-7",           "csunicode11utf7",     "unicode-1-1-utf-7",
    "unicode-2-0-utf-7", "x-unicode-1-1-utf-7", "x-unicode-2-0-utf-7",
};

// Sorts the name into accepted, UTF-7 or unknown, and demands the matching outcome: an encoding
// that yields the probe, Utf7DisabledError, or UnsupportedEncodingError.
void CheckCharsetName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // Only ASCII letters are folded, independent of the locale, so other bytes must match a table
    // entry exactly.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const KnownName* known = nullptr;
  // The entry is taken by reference because its address is kept after the loop; a copy would be
  // gone by then.
  for (const KnownName& entry : kKnownNames) {
    if (entry.name == lower) known = &entry;
  }
  bool utf7 = false;
  for (std::string_view utf7_name : kUtf7Names) utf7 = utf7 || utf7_name == lower;
  const std::string quoted = "'" + std::string(name) + "'";
  try {
    const text::TextEncoding& encoding = text::SelectTextEncoding(name);
    // A null entry means that the name should have been refused, and it is tested before the next
    // check reads the probe through it.
    LOPAK_FUZZ_CHECK(known != nullptr, std::string(name) + ": selected an encoding");
    LOPAK_FUZZ_CHECK(encoding.Encode("A\xC3\xA9") == known->probe, std::string(name));
  } catch (const text::Utf7DisabledError& e) {
    LOPAK_FUZZ_CHECK(utf7, std::string(name) + ": " + e.what());
    LOPAK_FUZZ_CHECK(std::string_view(e.what()).find("UTF-7") != std::string_view::npos,
                     e.what());
  } catch (const text::UnsupportedEncodingError& e) {
    LOPAK_FUZZ_CHECK(known == nullptr && !utf7, std::string(name) + ": " + e.what());
    // The name is quoted as far as what() can show it.
    std::string_view shown = lopak::fuzz::UpToNul(quoted);
    LOPAK_FUZZ_CHECK(std::string_view(e.what()).find(shown) != std::string_view::npos, e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The view carries the size, so zero bytes inside the input are kept as ordinary data.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::u32string code_points = DecodeUtf8Reference(input);
  CheckSanitize(input, code_points);
  CheckHtmlEncode(input, code_points);
  CheckEncodings(input, code_points);
  CheckCharsetName(input);
  return 0;
}
