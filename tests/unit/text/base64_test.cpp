/*
 * Checks EncodeBase64 against fixed byte strings, covering each padding length and bytes outside
 * ASCII.
 */
#include "text/base64.hpp"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace lopak::text {
namespace {

TEST(EncodeBase64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::string_view bytes;
    std::string_view base64;
  };
  // One byte left over after the groups of three gives two letters and "==", two give three
  // letters and "=". The zero bytes need an explicit length, because a view of the bare literal
  // would end at once.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"user:pw", "dXNlcjpwdw=="},
      // High bytes and the last two letters of the alphabet.
      {"\xFB\xFF", "+/8="},
      {"\xFF\xFF\xFF", "////"},
      {std::string_view("\x00\x00\x00\x00", 4), "AAAAAA=="},
      {"\xC3\xA9:\xE2\x82\xAC", "w6k64oKs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(EncodeBase64(c.bytes), c.base64);
  }
}

}  // namespace
}  // namespace lopak::text
