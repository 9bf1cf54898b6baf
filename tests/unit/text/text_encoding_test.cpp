/*
 * Tests the choice of a text encoding by name and the conversion of UTF-8 text into it, together
 * with the UTF-8 decoding and repair underneath. A name selects a TextEncoding object, whose
 * Encode takes UTF-8 input that may be malformed and returns the target bytes. Broken input and
 * characters the target cannot carry are replaced, never reported as errors; only a bad name
 * throws. The last tests check the table of ASCII look-alikes used for Latin-1, first its rows and
 * then the encoder's output for them.
 */
#include "text/text_encoding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace lopak::text {
namespace {

using namespace std::string_literals;

// The UTF-8 form of one code point, written out here so the tests do not trust the decoder.
std::string Utf8Of(char32_t code_point) {
  // The lead byte carries the highest bits and each later byte six more: U+00E9 gives C3 (C0 | 3)
  // and A9 (80 | 29). The value is not checked, so callers must pass a real code point.
  std::string out;
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    // U+4E2D splits into 4, 38 and 2D (hexadecimal), which gives E4 B8 AD.
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    // U+1F600 splits into 0, 1F, 18 and 0 (hexadecimal), which gives F0 9F 98 80.
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
  return out;
}

// Names that must all select the same encoding; the first one serves as the reference for the
// others.
struct NameGroup {
  std::vector<std::string> names;
  std::string crlf_a;  // "\r\nA" in the group's encoding
};

TEST(SelectTextEncodingTest, EveryAcceptedNameSelectsItsEncoding) {
  // The s suffix keeps the zero bytes of the wider encodings. The expected bytes begin with the
  // carriage return itself, so Encode must not write a byte order mark. Names without a byte
  // order, such as utf-16 and utf-32, mean little-endian.
  const NameGroup groups[] = {
      {{"utf-8", "unicode-1-1-utf-8", "unicode-2-0-utf-8", "x-unicode-1-1-utf-8",
        "x-unicode-2-0-utf-8"},
       "\x0D\x0A\x41"s},
      {{"utf-16", "utf-16le", "unicode", "ucs-2", "iso-10646-ucs-2"}, "\x0D\x00\x0A\x00\x41\x00"s},
      {{"utf-16be", "unicodefffe"}, "\x00\x0D\x00\x0A\x00\x41"s},
      {{"utf-32", "utf-32le"}, "\x0D\x00\x00\x00\x0A\x00\x00\x00\x41\x00\x00\x00"s},
      {{"utf-32be"}, "\x00\x00\x00\x0D\x00\x00\x00\x0A\x00\x00\x00\x41"s},
      {{"us-ascii", "ascii", "us", "ansi_x3.4-1968", "ansi_x3.4-1986", "cp367", "csascii", "ibm367",
        "iso-ir-6", "iso646-us", "iso_646.irv:1991"},
       "\x0D\x0A\x41"s},
      {{"iso-8859-1", "latin1", "l1", "cp819", "csisolatin1", "ibm819", "iso-ir-100", "iso8859-1",
        "iso_8859-1", "iso_8859-1:1987"},
       "\x0D\x0A\x41"s},
  };
  // "\r\nA" cannot tell UTF-8, US-ASCII and Latin-1 apart; U+00E9 and U+0101 can.
  const std::string tell_apart = Utf8Of(0xE9) + Utf8Of(0x101);
  for (const NameGroup& group : groups) {
    // Comparing with the first name only shows that a group agrees with itself; the fixed results
    // after the loop tie the three ASCII-compatible groups to their real encodings.
    const TextEncoding& first = SelectTextEncoding(group.names.front());
    for (const std::string& name : group.names) {
      SCOPED_TRACE(name);
      const TextEncoding& encoding = SelectTextEncoding(name);
      EXPECT_EQ(encoding.Encode("\r\nA"), group.crlf_a);
      EXPECT_EQ(encoding.Encode(tell_apart), first.Encode(tell_apart));
    }
  }
  // U+00E9 fits Latin-1 as the byte E9 but not US-ASCII. U+0101 fits neither: Latin-1 writes its
  // look-alike "a" (61), US-ASCII writes "?".
  EXPECT_EQ(SelectTextEncoding("utf-8").Encode(tell_apart), tell_apart);
  EXPECT_EQ(SelectTextEncoding("us-ascii").Encode(tell_apart), "??");
  EXPECT_EQ(SelectTextEncoding("iso-8859-1").Encode(tell_apart), "\xE9\x61");
  EXPECT_EQ(&SelectTextEncoding("utf-8"), &Utf8Encoding());
}

TEST(SelectTextEncodingTest, IgnoresLetterCase) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"UTF-8", "utf-8"},
      {"Utf-8", "utf-8"},
      {"UTF-16BE", "utf-16be"},
      {"UnicodeFFFE", "unicodefffe"},
      {"UTF-32", "utf-32"},
      {"US-ASCII", "us-ascii"},
      {"ANSI_X3.4-1968", "ansi_x3.4-1968"},
      {"Latin1", "latin1"},
      {"ISO_8859-1:1987", "latin1"},
  };
  for (const auto& [name, lower] : cases) {
    SCOPED_TRACE(name);
    // The addresses are compared: both spellings must lead to the same object, not just to equal
    // output.
    EXPECT_EQ(&SelectTextEncoding(name), &SelectTextEncoding(lower));
  }
}

TEST(SelectTextEncodingTest, RefusesUtf7Names) {
  const std::string_view names[] = {"utf-7",
                                    "csunicode11utf7",
                                    "unicode-1-1-utf-7",
                                    "unicode-2-0-utf-7",
                                    "x-unicode-1-1-utf-7",
                                    "x-unicode-2-0-utf-7",
                                    "UTF-7"};
  for (std::string_view name : names) {
    SCOPED_TRACE(name);
    try {
      SelectTextEncoding(name);
      ADD_FAILURE() << "no error";
    } catch (const Utf7DisabledError& error) {
      // The message repeats the name as the caller wrote it, so "UTF-7" keeps its capitals
      // although the match ignores case.
      EXPECT_EQ(std::string(error.what()),
                "Support for UTF-7 is disabled: '" + std::string(name) + "'.");
    }
  }
}

TEST(SelectTextEncodingTest, RefusesUnknownNamesQuotingThem) {
  // Names are not trimmed, so a space or tab at either end makes them unknown. That is why "utf-7
  // " lands here and not in the UTF-7 refusal.
  const std::string names[] = {"windows-1252", " utf-8",  "utf-8 ", "utf8", "",
                               "utf-16\t",     "latin-1", "utf-7 "};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    try {
      SelectTextEncoding(name);
      ADD_FAILURE() << "no error";
    } catch (const UnsupportedEncodingError& error) {
      EXPECT_EQ(std::string(error.what()), "'" + name + "' is not a supported encoding name.");
    }
  }
}

// One conversion: the input is UTF-8 and may be malformed on purpose, the expected text is raw
// bytes in the named encoding.
struct EncodeCase {
  std::string_view charset_name;
  std::string input;
  std::string expected;
};

TEST(TextEncodingTest, ReplacesWhatTheEncodingCannotCarry) {
  const std::string smiley = Utf8Of(0x1F600);
  // Broken input becomes "?" in the one-byte encodings and U+FFFD in the Unicode ones. In UTF-16,
  // U+1F600 needs a surrogate pair: less 10000 it is F600, whose upper ten bits give D83D and
  // lower ten DE00. The "b" in "a\xFF\x62" is written as an escape because a plain b would be read
  // as another hex digit.
  const EncodeCase cases[] = {
      {"latin1", Utf8Of(0x101), "a"},
      {"latin1", Utf8Of(0x141), "L"},
      {"latin1", Utf8Of(0x4E2D), "?"},
      {"latin1", Utf8Of(0xFF21), "A"},
      {"latin1", Utf8Of(0x2026), "."},
      {"latin1", smiley, "?"},
      {"latin1", Utf8Of(0xE9) + Utf8Of(0xFF) + Utf8Of(0x80), "\xE9\xFF\x80"},
      {"latin1", "a\xFF\x62", "a?b"},
      {"us-ascii", Utf8Of(0xE9), "?"},
      {"us-ascii", "x" + smiley + "y", "x?y"},
      {"us-ascii", "\x7F\x00"s, "\x7F\x00"s},
      {"us-ascii", "\xC3", "?"},
      {"utf-8", "\xFF", "\xEF\xBF\xBD"},
      {"utf-16le", "\xFF", "\xFD\xFF"},
      {"utf-16le", "\xED\xA0\x80", "\xFD\xFF\xFD\xFF\xFD\xFF"},
      {"utf-16le", smiley, "\x3D\xD8\x00\xDE"s},
      {"utf-16be", smiley, "\xD8\x3D\xDE\x00"s},
      {"utf-16be", Utf8Of(0xFFFF), "\xFF\xFF"},
      {"utf-16be", "\xF0\x9F\x98\x41", "\xFF\xFD\x00\x41"s},
      {"utf-32le", smiley, "\x00\xF6\x01\x00"s},
      {"utf-32be", Utf8Of(0x10FFFF), "\x00\x10\xFF\xFF"s},
      {"utf-32be", "\xC0\xAF", "\x00\x00\xFF\xFD\x00\x00\xFF\xFD"s},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.charset_name) + " " + testing::PrintToString(c.input));
    EXPECT_EQ(SelectTextEncoding(c.charset_name).Encode(c.input), c.expected);
  }
}

TEST(TextEncodingTest, EmptyTextGivesNoBytes) {
  // Not even a byte order mark may appear for empty text.
  for (std::string_view name : {"utf-8", "utf-16", "utf-32be", "us-ascii", "latin1"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(SelectTextEncoding(name).Encode(""), "");
  }
}

TEST(SanitizeUtf8Test, ReplacesEachMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  // A broken sequence is replaced by one U+FFFD for as many bytes as could still start a valid
  // character. In the first row F1 80 80, E1 80 and C2 give one each before the "b", and every
  // stray continuation byte gives its own. In E0 80 AF the 80 may not follow E0, so all three
  // bytes are replaced separately.
  const std::pair<std::string, std::string> cases[] = {
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},                  // overlong lead
      {"\xE0\x80\xAF", r + r + r},          // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xED\x9F\xBF", "\xED\x9F\xBF"},     // U+D7FF, just below the surrogates
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"\xF5\x80", r + r},
      {"\xF0\x9F\x98", r},  // truncated at the end
      {"\xE2\x82\x41", r + "A"},
      {"\xFE\xFF", r + r},
      {r, r},  // a real U+FFFD is kept
      {"nul\0here"s, "nul\0here"s},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(testing::PrintToString(input));
    EXPECT_EQ(SanitizeUtf8(input), expected);
    // The UTF-8 encoder must repair its input exactly as SanitizeUtf8 does.
    EXPECT_EQ(Utf8Encoding().Encode(input), expected);
  }
}

TEST(SanitizeUtf8Test, FindsAnInvalidByteAtEveryPositionOfTheAsciiScan) {
  // The ASCII scan reads eight bytes at a time; a bad byte must be caught in a word and in the
  // tail.
  for (std::size_t length = 1; length <= 20; ++length) {
    for (std::size_t position = 0; position < length; ++position) {
      std::string input(length, 'a');
      input[position] = '\x80';
      std::string expected(length, 'a');
      // One bad byte becomes three, so the expected text is two bytes longer than the input.
      expected.replace(position, 1, "\xEF\xBF\xBD");
      SCOPED_TRACE(testing::Message() << length << " at " << position);
      EXPECT_EQ(SanitizeUtf8(input), expected);
    }
  }
}

TEST(DecodeUtf8AtTest, ReadsCodePointsAndMaximalSubparts) {
  struct Case {
    std::string bytes;
    std::size_t offset;
    DecodedCodePoint expected;
  };
  // The length is the number of bytes to step over: for F0 9F 41 it is 2, so the "A" is left for
  // the next read. A real U+FFFD and a truncated sequence can agree in both code point and length
  // (3); only the valid flag tells them apart.
  const Case cases[] = {
      {"A", 0, {0x41, 1, true}},
      {"x\xC3\xA9", 1, {0xE9, 2, true}},
      {"\xE4\xB8\xAD", 0, {0x4E2D, 3, true}},
      {"\xF0\x9F\x98\x80", 0, {0x1F600, 4, true}},
      {"\xF0\x9F\x98", 0, {0xFFFD, 3, false}},
      {"\xF0\x9F\x41", 0, {0xFFFD, 2, false}},
      {"\xED\xA0\x80", 0, {0xFFFD, 1, false}},
      {"\x80", 0, {0xFFFD, 1, false}},
      {"\xEF\xBF\xBD", 0, {0xFFFD, 3, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    DecodedCodePoint decoded = DecodeUtf8At(c.bytes, c.offset);
    EXPECT_EQ(decoded.code_point, c.expected.code_point);
    EXPECT_EQ(decoded.length, c.expected.length);
    EXPECT_EQ(decoded.valid, c.expected.valid);
  }
}

struct LookAlikeRow {
  char32_t code_point;
  char ascii;
};

// The included file supplies only the rows, which must match the field order of LookAlikeRow; the
// array takes its size from them.
constexpr LookAlikeRow kGeneratedRows[] = {
#include "text/latin1_lookalike.inc"
};

TEST(Latin1LookAlikeTest, GeneratedTableHas302SortedRowsWithinTheRanges) {
  // Stops the test on a wrong count, as the checks below read the first and last rows.
  ASSERT_EQ(std::size(kGeneratedRows), 302u);
  EXPECT_EQ(kGeneratedRows[0].code_point, 0x100u);
  EXPECT_EQ(std::rbegin(kGeneratedRows)->code_point, 0xFF5Eu);
  for (std::size_t i = 0; i < std::size(kGeneratedRows); ++i) {
    SCOPED_TRACE(testing::Message() << "row " << i << " U+" << std::hex
                                    << static_cast<unsigned>(kGeneratedRows[i].code_point));
    if (i > 0) {
      // Strictly increasing, which also rules out two rows for one code point.
      EXPECT_LT(kGeneratedRows[i - 1].code_point, kGeneratedRows[i].code_point);
    }
    // Each replacement must be a printable ASCII character, from the space to the tilde.
    EXPECT_GE(kGeneratedRows[i].ascii, 0x20);
    EXPECT_LE(kGeneratedRows[i].ascii, 0x7E);
  }
}

TEST(Latin1LookAlikeTest, EncoderWritesEveryRowAndNothingBetweenThem) {
  const TextEncoding& latin1 = SelectTextEncoding("latin1");
  for (const LookAlikeRow& row : kGeneratedRows) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(row.code_point));
    EXPECT_EQ(latin1.Encode(Utf8Of(row.code_point)), std::string(1, row.ascii));
    // The neighbours that have no row of their own become "?"; the binary search must not
    // hand them a nearby row.
    for (char32_t neighbour : {row.code_point - 1, row.code_point + 1}) {
      bool has_row = std::any_of(std::begin(kGeneratedRows), std::end(kGeneratedRows),
                                 [&](const LookAlikeRow& r) { return r.code_point == neighbour; });
      // The neighbour below the first row, U+0100, is U+00FF, which Latin-1 carries itself and so
      // does not become "?".
      if (!has_row && neighbour > 0xFF) {
        EXPECT_EQ(latin1.Encode(Utf8Of(neighbour)), "?");
      }
    }
  }
}

TEST(Latin1LookAlikeTest, HoldsTheFixedRows) {
  // The test above takes its expected characters from the table, so these hand-written rows are
  // what can show a wrong letter in it.
  const LookAlikeRow rows[] = {
      {0x100, 'A'},  {0x101, 'a'},   {0x110, 'D'},   {0x127, 'h'},  {0x141, 'L'},  {0x2013, '-'},
      {0x2014, '-'}, {0x2018, '\''}, {0x2019, '\''}, {0x201C, '"'}, {0x201D, '"'}, {0x2026, '.'},
  };
  const TextEncoding& latin1 = SelectTextEncoding("latin1");
  for (const LookAlikeRow& row : rows) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(row.code_point));
    EXPECT_EQ(latin1.Encode(Utf8Of(row.code_point)), std::string(1, row.ascii));
  }
  // The full-width forms run parallel to ASCII at a distance of FEE0: U+FF01 gives 21, "!", and
  // U+FF5E gives 7E, "~".
  for (char32_t full_width = 0xFF01; full_width <= 0xFF5E; ++full_width) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(full_width));
    EXPECT_EQ(latin1.Encode(Utf8Of(full_width)),
              std::string(1, static_cast<char>(full_width - 0xFEE0)));
  }
}

}  // namespace
}  // namespace lopak::text
