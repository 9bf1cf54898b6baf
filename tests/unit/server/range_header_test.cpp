#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace lopak {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct RangeCase {
  std::string_view value;
  std::int64_t length;
  std::int64_t start;
  std::int64_t end;
};

TEST(ParseRangeHeaderTest, ReadsStartAndEnd) {
  const RangeCase cases[] = {
      {"bytes=0-99", 1000, 0, 99},
      {"bytes=100-", 1000, 100, 999},
      {"bytes=0-", 1000, 0, 999},
      {"bytes=0-", 0, 0, -1},
      // The unit is optional and removed wherever it stands.
      {"0-99", 1000, 0, 99},
      {"bytes=bytes=0-99", 1000, 0, 99},
      {"bytes=5-bytes=9", 1000, 5, 9},
      // Number form: white space around, "+", leading zeros.
      {"bytes= 0 - 99", 1000, 0, 99},
      {"bytes=+0-+99", 1000, 0, 99},
      {"bytes=\t007-\r\n\v\f99 ", 1000, 7, 99},
      {"bytes=0-9223372036854775807", 1000, 0, kMax},
      {"bytes=00000000000000000000000000001-2", 1000, 1, 2},
      // Parts after the second are ignored.
      {"bytes=0-99-5", 1000, 0, 99},
      {"bytes=0--5", 1000, 0, 999},
      // No test against each other or against the length: the caller makes those.
      {"bytes=10-9", 1000, 10, 9},
      {"bytes=1000-", 1000, 1000, 999},
      {"bytes=1005-", 1000, 1005, 999},
      {"bytes=10-5000", 1000, 10, 5000},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " on " + std::to_string(c.length));
    auto [start, end] = LopakTo::ParseRangeHeader(c.value, c.length);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

TEST(ParseRangeHeaderTest, EmptyStartAsksForTheLastBytes) {
  const RangeCase cases[] = {
      {"bytes=-500", 1000, 500, 999},
      {"bytes=-1", 1000, 999, 999},
      {"bytes=-1000", 1000, 0, 999},
      {"bytes=-1500", 1000, 0, 999},
      {"bytes=-9223372036854775807", 1000, 0, 999},
      {"bytes=-0", 1000, 1000, 999},
      {"bytes=-500", 0, 0, -1},
      {"bytes=- 500 ", 1000, 500, 999},
      {"bytes=-500-7", 1000, 500, 999},
      // Without a count both ends are open: the whole file.
      {"bytes=-", 1000, 0, 999},
      {"-", 1000, 0, 999},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(std::string(c.value) + " on " + std::to_string(c.length));
    auto [start, end] = LopakTo::ParseRangeHeader(c.value, c.length);
    EXPECT_EQ(start, c.start);
    EXPECT_EQ(end, c.end);
  }
}

// The kind of the failure and its message, or "none" when the value parses.
std::string FailureOf(std::string_view value) {
  try {
    LopakTo::ParseRangeHeader(value, 1000);
  } catch (const FormatError& e) {
    return std::string("FormatError: ") + e.what();
  } catch (const OverflowError& e) {
    return std::string("OverflowError: ") + e.what();
  } catch (const IndexOutOfRangeError& e) {
    return std::string("IndexOutOfRangeError: ") + e.what();
  }
  return "none";
}

TEST(ParseRangeHeaderTest, FailsWithTheUserVisibleMessage) {
  constexpr std::string_view kOverflow =
      "OverflowError: Value was either too large or too small for an Int64.";
  constexpr std::string_view kNoDash =
      "IndexOutOfRangeError: Index was outside the bounds of the array.";
  struct FailureCase {
    std::string_view value;
    std::string_view failure;
  };
  const FailureCase cases[] = {
      // The unit is removed only in its exact letter case.
      {"Bytes=0-99", "FormatError: The input string 'Bytes=0' was not in a correct format."},
      {"items=0-99", "FormatError: The input string 'items=0' was not in a correct format."},
      // One pass: the "bytes=" that removal brings together stays.
      {"bybytes=tes=0-99", "FormatError: The input string 'bytes=0' was not in a correct format."},
      {"bytes=0-99,200-299",
       "FormatError: The input string '99,200' was not in a correct format."},
      {"bytes=1.5-", "FormatError: The input string '1.5' was not in a correct format."},
      {"bytes=0-1 2", "FormatError: The input string '1 2' was not in a correct format."},
      {"bytes=0-+", "FormatError: The input string '+' was not in a correct format."},
      {"bytes=0-++1", "FormatError: The input string '++1' was not in a correct format."},
      {"bytes= -5", "FormatError: The input string ' ' was not in a correct format."},
      {"bytes=-x", "FormatError: The input string 'x' was not in a correct format."},
      {"bytes=0-1\xC2\xA0", "FormatError: The input string '1\xC2\xA0' was not in a correct format."},
      {"bytes=0-99999999999999999999", kOverflow},
      {"bytes=9223372036854775808-", kOverflow},
      {"bytes=-99999999999999999999", kOverflow},
      // A malformed part reports its form even when its digits are too many as well.
      {"bytes=99999999999999999999x-",
       "FormatError: The input string '99999999999999999999x' was not in a correct format."},
      {"bytes=5", kNoDash},
      {"bytes=", kNoDash},
      {"", kNoDash},
      // The first part is read before the dash is missed.
      {"bytes=abc", "FormatError: The input string 'abc' was not in a correct format."},
      {"bytes=99999999999999999999", kOverflow},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(FailureOf(c.value), c.failure);
  }
}

}  // namespace
}  // namespace lopak
