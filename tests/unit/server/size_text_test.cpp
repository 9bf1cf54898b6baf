/*
 * Pins down the exact text that LopakTo::FormatByte gives for a byte count: the unit it picks, how
 * the number is rounded and written, and which decimals settings it refuses. Most cases are rows
 * of count and expected text, handed to one helper that calls FormatByte with a shared decimals,
 * base and separator. The refusal cases call it directly, because they expect an exception in
 * place of a text. Comparisons are on whole strings, so a change in rounding, digits or unit order
 * makes a row fail.
 */
#include <cmath>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace lopak {
namespace {

struct SizeCase {
  // A double, so that a row can hold fractions, negative counts and values far beyond 64 bits.
  double count;
  std::string_view text;
};

// A count that leaves exactly `quotient` after eight divisions by 1024, each of them exact.
double TimesYobi(double quotient) { return std::ldexp(quotient, 80); }

void ExpectSizes(int decimals, int base, std::string_view separator,
                 std::initializer_list<SizeCase> cases) {
  for (const SizeCase& c : cases) {
    // std::to_string writes six decimals, so 0.00009999 appears as 0.000100 in the trace; the
    // expected text in the failure message tells such rows apart.
    SCOPED_TRACE(std::to_string(c.count));
    EXPECT_EQ(LopakTo::FormatByte(decimals, base, separator, c.count), c.text);
  }
}

TEST(FormatByteTest, BinaryUnitsWithTwoDecimals) {
  // The size without its sign picks the unit, so -1536 is treated like 1536. 1048570 / 1024 is
  // about 1023.994, which rounds to 1023.99 and stays in KiB. The largest 64-bit value becomes 2
  // to the 63rd as a double, which is exactly 8 EiB.
  ExpectSizes(2, 1024, "",
              {
                  {0, "0B"},
                  {512, "512B"},
                  {1023, "1023B"},
                  {1024, "1KiB"},
                  {1152, "1.12KiB"},  // 1.125: the tie goes to the even digit
                  {1408, "1.38KiB"},  // 1.375
                  {1536, "1.5KiB"},
                  {1048570, "1023.99KiB"},
                  // 1023.99902 shows as 1024, so it moves on to the next unit.
                  {1048575, "1MiB"},
                  {1048576, "1MiB"},
                  {1234567, "1.18MiB"},
                  {9223372036854775807.0, "8EiB"},
                  {-512, "-512B"},
                  {-1536, "-1.5KiB"},
                  {-1048575, "-1MiB"},
                  // The last unit keeps whatever remains.
                  {1.5 * std::pow(1024.0, 9), "1536YiB"},
              });
}

TEST(FormatByteTest, DecimalUnitsOnlyForBaseThousand) {
  // 999999 / 1000 is 999.999, which rounds to 1000 and is carried to 1MB, while 999.5 already fits
  // two decimals and stays in KB.
  ExpectSizes(2, 1000, "",
              {
                  {999, "999B"},
                  {1000, "1KB"},
                  {1015, "1.01KB"},  // 1.015 * 100 is just below 101.5 as a double
                  {1125, "1.12KB"},
                  {999500, "999.5KB"},
                  {999999, "1MB"},
                  {1234567, "1.23MB"},
              });
  // The base is still the divisor here, as 1001 / 1001 gives 1, but a base on either side of 1000
  // gets the binary unit names.
  ExpectSizes(2, 1001, "", {{1001, "1KiB"}});
  ExpectSizes(2, 999, "", {{999, "1KiB"}});
}

TEST(FormatByteTest, SeparatorStandsBeforeEveryUnit) {
  ExpectSizes(2, 1024, " ", {{1536, "1.5 KiB"}, {512, "512 B"}});
  // Without decimals the ties are at .5 and go to the even number: 1.5 and 2.5 both give 2, and
  // 999.5 gives 1000, which becomes 1 MB.
  ExpectSizes(0, 1000, " ",
              {
                  {1500, "2 KB"},
                  {2500, "2 KB"},
                  {999500, "1 MB"},
              });
  ExpectSizes(1, 1024, "&nbsp;", {{2048, "2&nbsp;KiB"}});
}

TEST(FormatByteTest, FractionalCountsBelowTheBaseAreRounded) {
  ExpectSizes(2, 1024, "",
              {
                  {1.125, "1.12B"},
                  {1.375, "1.38B"},
                  {1.015, "1.01B"},
                  {1023.999, "1024B"},  // rounding after the unit is chosen from the raw count
                  {-1023.5, "-1023.5B"},
                  {0.001, "0B"},
              });
  ExpectSizes(0, 1024, "", {{2.5, "2B"}, {3.5, "4B"}, {-2.5, "-2B"}});
}

TEST(FormatByteTest, NumbersUseTheShortestDigitsAndExponentsAtTheExtremes) {
  // Fifteen decimals keep these tiny counts from being rounded to 0. Plain notation reaches down
  // to 0.0001; below that the exponent form starts, with at least two exponent digits.
  ExpectSizes(15, 1024, "",
              {
                  {0.0001, "0.0001B"},
                  {0.000123, "0.000123B"},
                  {0.00009999, "9.999E-05B"},
                  {0.00001, "1E-05B"},
                  {0.000015, "1.5E-05B"},
                  {-0.00001, "-1E-05B"},
                  {0.1, "0.1B"},
                  {1023.25, "1023.25B"},
              });
  ExpectSizes(2, 1024, "",
              {
                  {TimesYobi(1e16), "10000000000000000YiB"},
                  {TimesYobi(1.234e16), "12340000000000000YiB"},
                  // 2 to the 56th: the shortest digits that read back, not its exact ...936.
                  {TimesYobi(72057594037927936.0), "72057594037927940YiB"},
                  {TimesYobi(1e17), "1E+17YiB"},
                  {TimesYobi(1.5e17), "1.5E+17YiB"},
                  {TimesYobi(-1.5e17), "-1.5E+17YiB"},
                  {TimesYobi(1e100), "1E+100YiB"},
              });
}

TEST(FormatByteTest, RefusesDecimalsOutsideZeroToFifteen) {
  // A count of 0 needs no division or rounding, yet must fail like 1536: the decimals are checked
  // whatever the count is.
  for (int decimals : {-1, 16, 100}) {
    SCOPED_TRACE(decimals);
    for (double count : {0.0, 1536.0}) {
      try {
        LopakTo::FormatByte(decimals, 1024, "", count);
        ADD_FAILURE() << "no failure for count " << count;
      } catch (const ArgumentOutOfRangeError& e) {
        EXPECT_STREQ(e.what(), "Rounding digits must be between 0 and 15, inclusive.");
      }
    }
  }
  // Both ends of the range are accepted; 1536 / 1024 is 1.5, and the tie goes to 2.
  EXPECT_EQ(LopakTo::FormatByte(0, 1024, "", 1536), "2KiB");
  EXPECT_EQ(LopakTo::FormatByte(15, 1024, "", 1536), "1.5KiB");
}

}  // namespace
}  // namespace lopak
