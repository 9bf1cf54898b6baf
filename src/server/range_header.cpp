#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace lopak {
namespace {

constexpr std::string_view kUnitPrefix = "bytes=";

bool IsNumberWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// One pass from left to right: a "bytes=" that only appears once another one is removed stays.
std::string RemoveUnitPrefixes(std::string_view value) {
  std::string rest;
  rest.reserve(value.size());
  std::size_t position = 0;
  while (position < value.size()) {
    std::size_t found = value.find(kUnitPrefix, position);
    if (found == std::string_view::npos) {
      rest.append(value.substr(position));
      break;
    }
    rest.append(value.substr(position, found - position));
    position = found + kUnitPrefix.size();
  }
  return rest;
}

std::vector<std::string_view> SplitAtDashes(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (;;) {
    std::size_t dash = text.find('-', begin);
    if (dash == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, dash - begin));
    begin = dash + 1;
  }
}

// White space, an optional "+", digits, white space. The whole form is checked before the value,
// so a part that is both malformed and too long reports the format failure.
std::int64_t ReadNumber(std::string_view part) {
  std::size_t i = 0;
  while (i < part.size() && IsNumberWhiteSpace(part[i])) ++i;
  if (i < part.size() && part[i] == '+') ++i;
  std::size_t digits_begin = i;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
  std::size_t digits_end = i;
  while (i < part.size() && IsNumberWhiteSpace(part[i])) ++i;
  if (digits_begin == digits_end || i != part.size()) {
    throw FormatError("The input string '" + std::string(part) + "' was not in a correct format.");
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t number = 0;
  for (std::size_t d = digits_begin; d < digits_end; ++d) {
    int digit = part[d] - '0';
    if (number > (kMax - digit) / 10) {
      throw OverflowError("Value was either too large or too small for an Int64.");
    }
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

std::pair<std::int64_t, std::int64_t> LopakTo::ParseRangeHeader(std::string_view value,
                                                                std::int64_t length) {
  std::string rest = RemoveUnitPrefixes(value);
  std::vector<std::string_view> parts = SplitAtDashes(rest);
  bool suffix_form = parts[0].empty() && parts.size() > 1 && !parts[1].empty();
  std::int64_t start = parts[0].empty() ? 0 : ReadNumber(parts[0]);
  if (parts.size() < 2) throw IndexOutOfRangeError("Index was outside the bounds of the array.");
  if (suffix_form) {
    // "-N" asks for the last N bytes; a count beyond the length means the whole file. Comparing
    // before subtracting keeps the arithmetic clear of overflow.
    std::int64_t count = ReadNumber(parts[1]);
    start = count >= length ? 0 : length - count;
    return {start, length - 1};
  }
  std::int64_t end = parts[1].empty() ? length - 1 : ReadNumber(parts[1]);
  return {start, end};
}

}  // namespace lopak
