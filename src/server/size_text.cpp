#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace lopak {
namespace {

constexpr std::array<std::string_view, 8> kDecimalUnits = {"KB", "MB", "GB", "TB",
                                                           "PB", "EB", "ZB", "YB"};
constexpr std::array<std::string_view, 8> kBinaryUnits = {"KiB", "MiB", "GiB", "TiB",
                                                          "PiB", "EiB", "ZiB", "YiB"};

// Every power of ten up to 1e15 is exact as a double, so scaling adds no error of its own.
constexpr std::array<double, 16> kPowersOfTen = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Rounds to the decimals, ties to even on the scaled double. From 1e16 on a double has no
// fractional digits left to round, so the value is kept as it is.
double RoundToDecimals(double value, double scale) {
  if (std::fabs(value) >= 1e16) return value;
  return std::nearbyint(value * scale) / scale;
}

// The shortest digits that read back as the same double, written out without an exponent for
// magnitudes from 0.0001 up to 1e17 and in the form "1.5E+17" or "1E-05" outside them.
std::string FormatNumber(double value) {
  if (value == 0) return "0";
  if (!std::isfinite(value)) {
    if (std::isnan(value)) return "NaN";
    return value < 0 ? "-Infinity" : "Infinity";
  }
  // Scientific form gives the shortest significant digits and the decimal exponent, which is all
  // that both layouts need.
  std::array<char, 64> buffer;
  auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::fabs(value),
                    std::chars_format::scientific);
  std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  std::string text = value < 0 ? "-" : "";
  double magnitude = std::fabs(value);
  if (magnitude < 1e-4 || magnitude >= 1e17) {
    text += digits[0];
    if (digits.size() > 1) {
      text += '.';
      text.append(digits, 1);
    }
    text += exponent < 0 ? "E-" : "E+";
    std::string exponent_digits = std::to_string(std::abs(exponent));
    if (exponent_digits.size() < 2) text += '0';
    text += exponent_digits;
    return text;
  }
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
    return text;
  }
  std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= integer_digits) {
    text += digits;
    text.append(integer_digits - digits.size(), '0');
  } else {
    text.append(digits, 0, integer_digits);
    text += '.';
    text.append(digits, integer_digits);
  }
  return text;
}

}  // namespace

std::string LopakTo::FormatByte(int decimals, int base, std::string_view separator, double count) {
  if (decimals < 0 || decimals > 15) {
    throw ArgumentOutOfRangeError("Rounding digits must be between 0 and 15, inclusive.");
  }
  double scale = kPowersOfTen[static_cast<std::size_t>(decimals)];
  double divisor = static_cast<double>(base);
  std::string text;
  if (divisor > std::fabs(count)) {
    text = FormatNumber(RoundToDecimals(count, scale));
    text += separator;
    text += "B";
    return text;
  }
  const auto& units = base == 1000 ? kDecimalUnits : kBinaryUnits;
  double quotient = count;
  std::size_t unit = 0;
  // Decide on the value as it will be shown: one that rounds up to the base moves on to the next
  // unit, so "1024KiB" never appears; the last unit keeps whatever remains.
  for (int divisions = 1;; ++divisions) {
    quotient /= divisor;
    unit = static_cast<std::size_t>(divisions - 1);
    double shown = std::nearbyint(std::fabs(quotient) * scale) / scale;
    if (!(shown >= divisor) || divisions == 8) break;
  }
  text = FormatNumber(RoundToDecimals(quotient, scale));
  text += separator;
  text += units[unit];
  return text;
}

}  // namespace lopak
