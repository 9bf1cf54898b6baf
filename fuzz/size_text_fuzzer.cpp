// Fuzzes FormatByte. The input is the number of decimals (4 bytes), the base (4 bytes), both
// signed little-endian, the count (an 8-byte little-endian double) and then the separator;
// missing bytes count as zero. Checks the refusal of decimals outside 0 to 15, the unit chosen,
// and that the number text is the shortest decimal that reads back as the rounded value.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace {

// Both tables hold eight units, and index 7 is where the dividing in CheckSizeText stops.
constexpr std::string_view kDecimalUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
constexpr std::string_view kBinaryUnits[] = {"KiB", "MiB", "GiB", "TiB",
                                             "PiB", "EiB", "ZiB", "YiB"};

// Bytes past the end of the input stay zero, even when the offset itself lies beyond it. The copy
// keeps memory order, so it reads little-endian on a little-endian host.
template <typename T>
T ReadLittleEndian(std::string_view input, std::size_t offset) {
  unsigned char bytes[sizeof(T)] = {};
  for (std::size_t i = 0; i < sizeof(T) && offset + i < input.size(); ++i) {
    bytes[i] = static_cast<unsigned char>(input[offset + i]);
  }
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

double Round(double value, int decimals) {
  // Doubles this large have no fractional part, so there is nothing to round, and scaling could
  // only lose precision.
  if (std::fabs(value) >= 1e16) return value;
  double scale = std::pow(10.0, decimals);
  // In the default rounding mode halves go to the even neighbour: 1.25 with one decimal becomes
  // 12.5, then 12, then 1.2.
  return std::nearbyint(value * scale) / scale;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Checks the layout of a number text and returns its count of significant digits, or -1.
int SignificantDigits(std::string_view text, bool* exponent_form) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  std::size_t e = text.find('E');
  *exponent_form = e != std::string_view::npos;
  std::string_view mantissa = text.substr(0, e);
  std::size_t point = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, point);
  std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : mantissa.substr(point + 1);
  if (whole.empty()) return -1;
  for (char c : whole) {
    if (!IsDigit(c)) return -1;
  }
  for (char c : fraction) {
    if (!IsDigit(c)) return -1;
  }
  // Rejects "1." and "1.50": a point needs digits after it, and the last must not be zero.
  if (point != std::string_view::npos && (fraction.empty() || fraction.back() == '0')) return -1;
  // Allows "0.5" but not "05".
  if (whole.size() > 1 && whole.front() == '0') return -1;
  if (*exponent_form) {
    std::string_view exponent = text.substr(e + 1);
    // The exponent form needs a single nonzero digit before the point, then a sign and at least
    // two exponent digits. "1.5E+17" passes; "15E+16" and "1.5E17" do not.
    if (whole.size() != 1 || whole == "0") return -1;
    if (exponent.size() < 3 || (exponent[0] != '+' && exponent[0] != '-')) return -1;
    exponent.remove_prefix(1);
    for (char c : exponent) {
      if (!IsDigit(c)) return -1;
    }
    // A zero may only pad the exponent to two digits: "E-05" is fine, "E+017" is not.
    if (exponent.size() > 2 && exponent.front() == '0') return -1;
    return static_cast<int>(1 + fraction.size());
  }
  // Zeros at either end do not count: "0.0012" gives the digits "00012", first at 3 and last at 4,
  // so 2. "1200" also gives 2.
  std::string digits = std::string(whole) + std::string(fraction);
  std::size_t first = digits.find_first_not_of('0');
  // A zero has no nonzero digit to find and counts as one digit.
  if (first == std::string::npos) return 1;
  std::size_t last = digits.find_last_not_of('0');
  return static_cast<int>(last - first + 1);
}

void CheckNumberText(std::string_view number, double value, const std::string& detail) {
  bool exponent_form = false;
  int digits = SignificantDigits(number, &exponent_form);
  LOPAK_FUZZ_CHECK(digits > 0, detail + ": number " + std::string(number));
  double magnitude = std::fabs(value);
  // Plain digits are expected for zero and for magnitudes from 1e-4 up to but not including 1e17.
  LOPAK_FUZZ_CHECK(exponent_form == (value != 0 && (magnitude < 1e-4 || magnitude >= 1e17)),
                   detail + ": number " + std::string(number));
  std::string copy(number);
  LOPAK_FUZZ_CHECK(std::strtod(copy.c_str(), nullptr) == value,
                   detail + ": number " + copy + " does not read back");
  LOPAK_FUZZ_CHECK(value >= 0 || copy.front() == '-' || value == 0, detail);
  if (digits > 1) {
    // One significant digit fewer must no longer read back, or the text was not the shortest.
    char shorter[64];
    // The precision counts digits after the point, so digits - 2 prints one significant digit
    // fewer. For 1.25 that is 3 digits, precision 1 and "1.2e+00", which reads back as a different
    // value. With a single digit the precision would be negative, hence the condition above.
    std::snprintf(shorter, sizeof shorter, "%.*e", digits - 2, value);
    LOPAK_FUZZ_CHECK(std::strtod(shorter, nullptr) != value,
                     detail + ": number " + copy + " could be " + shorter);
  }
}

void CheckSizeText(int decimals, int base, std::string_view separator, double count,
                   const std::string& text, const std::string& detail) {
  if (!std::isfinite(count) || base < 2) return;  // no text is promised for these
  double divisor = base;
  std::string_view unit = "B";
  double shown = count;
  std::size_t unit_index = 0;
  // A count below the base stays in "B" and is never divided: with base 1000, 999 is shown as it
  // is and 1000 becomes 1 KB.
  bool with_unit = !(divisor > std::fabs(count));
  if (with_unit) {
    // Only base 1000 uses the decimal names; other bases, not just 1024, use the binary ones.
    const auto& units = base == 1000 ? kDecimalUnits : kBinaryUnits;
    // The value divided until, rounded, it is below the base, or the last unit is reached.
    for (unit_index = 0;; ++unit_index) {
      // The rounded value decides whether to go on, but the unrounded one is divided. With base
      // 1000 and one decimal, 999999 gives 999.999, which rounds to 1000, so it is divided again
      // and shown as 1 MB.
      shown /= divisor;
      if (!(Round(std::fabs(shown), decimals) >= divisor) || unit_index == 7) break;
    }
    unit = units[unit_index];
  }
  std::string suffix = std::string(separator) + std::string(unit);
  // The size test comes first: it demands at least one character of number and keeps the
  // subtraction from wrapping.
  LOPAK_FUZZ_CHECK(text.size() > suffix.size() &&
                       text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0,
                   detail + " -> " + text + ", expected the unit " + std::string(unit));
  std::string_view number = std::string_view(text).substr(0, text.size() - suffix.size());
  double rounded = Round(shown, decimals);
  CheckNumberText(number, rounded, detail + " -> " + text);
  // Two cases may reach the base: plain bytes, where 999.6 without decimals rounds to 1000, and
  // the last unit, after which there is no larger one.
  if (with_unit && unit_index < 7) {
    LOPAK_FUZZ_CHECK(std::fabs(rounded) < divisor, detail + " -> " + text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto decimals = ReadLittleEndian<std::int32_t>(input, 0);
  auto base = ReadLittleEndian<std::int32_t>(input, 4);
  auto count = ReadLittleEndian<double>(input, 8);
  // The test is needed because substr throws when its start lies past the end.
  std::string_view separator = input.size() > 16 ? input.substr(16) : std::string_view();
  char description[160];
  std::snprintf(description, sizeof description, "decimals %d, base %d, count %.17g",
                static_cast<int>(decimals), static_cast<int>(base), count);
  const std::string detail = std::string(description) + ", separator " + std::string(separator);

  std::string text;
  try {
    text = lopak::LopakTo::FormatByte(decimals, base, separator, count);
  } catch (const lopak::ArgumentOutOfRangeError& e) {
    // Decimals out of range are the only accepted reason for a refusal; the check after the call
    // demands the reverse, that such decimals are never accepted.
    LOPAK_FUZZ_CHECK(decimals < 0 || decimals > 15, detail + ": refused with " + e.what());
    LOPAK_FUZZ_CHECK(std::string_view(e.what()) ==
                         "Rounding digits must be between 0 and 15, inclusive.",
                     e.what());
    return 0;
  }
  LOPAK_FUZZ_CHECK(decimals >= 0 && decimals <= 15, detail + ": accepted -> " + text);
  CheckSizeText(decimals, base, separator, count, text, detail);
  return 0;
}
