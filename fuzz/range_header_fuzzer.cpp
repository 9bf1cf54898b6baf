// Fuzzes ParseRangeHeader. The input is the header's value; each value is parsed against a few
// file lengths and the outcome is compared with the rules a "Range" value is read by: every
// "bytes=" removed in one pass from left to right, the rest split at every "-", each part read
// as blanks, an optional "+", digits and blanks.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace {

using lopak::LopakTo;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct PartReading {
  enum Kind { kNumber, kMalformed, kTooLarge } kind;
  std::int64_t value = 0;
};

bool IsNumberBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Reads a part by trimming it first and then insisting on digits, the other way round from the
// server's left-to-right scan.
PartReading ReadPart(std::string_view part) {
  std::string_view core = part;
  while (!core.empty() && IsNumberBlank(core.front())) core.remove_prefix(1);
  while (!core.empty() && IsNumberBlank(core.back())) core.remove_suffix(1);
  if (!core.empty() && core.front() == '+') core.remove_prefix(1);
  if (core.empty()) return {PartReading::kMalformed};
  for (char c : core) {
    if (c < '0' || c > '9') return {PartReading::kMalformed};
  }
  while (core.size() > 1 && core.front() == '0') core.remove_prefix(1);
  // Nineteen digits hold every value up to the maximum; compare texts of equal length above it.
  constexpr std::string_view kMaxText = "9223372036854775807";
  if (core.size() > kMaxText.size() || (core.size() == kMaxText.size() && core > kMaxText)) {
    return {PartReading::kTooLarge};
  }
  std::int64_t value = 0;
  for (char c : core) value = value * 10 + (c - '0');
  return {PartReading::kNumber, value};
}

std::string RemoveUnits(std::string_view value) {
  constexpr std::string_view kUnit = "bytes=";
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value.substr(i, kUnit.size()) == kUnit) {
      i += kUnit.size();
    } else {
      out.push_back(value[i++]);
    }
  }
  return out;
}

std::vector<std::string> SplitAtDashes(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == '-') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  return parts;
}

// What a parse is expected to give: either (start, end) or a failure kind with its message.
struct Expected {
  enum Kind { kRange, kFormat, kOverflow, kNoDash } kind;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string message;
};

Expected FailureOfPart(const std::string& part, PartReading reading) {
  if (reading.kind == PartReading::kTooLarge) {
    return {Expected::kOverflow, 0, 0, "Value was either too large or too small for an Int64."};
  }
  return {Expected::kFormat, 0, 0,
          "The input string '" + part + "' was not in a correct format."};
}

Expected Expect(std::string_view value, std::int64_t length) {
  std::vector<std::string> parts = SplitAtDashes(RemoveUnits(value));
  std::int64_t start = 0;
  if (!parts[0].empty()) {
    PartReading first = ReadPart(parts[0]);
    if (first.kind != PartReading::kNumber) return FailureOfPart(parts[0], first);
    start = first.value;
  }
  if (parts.size() < 2) {
    return {Expected::kNoDash, 0, 0, "Index was outside the bounds of the array."};
  }
  if (parts[1].empty()) return {Expected::kRange, start, length - 1, {}};
  PartReading second = ReadPart(parts[1]);
  if (second.kind != PartReading::kNumber) return FailureOfPart(parts[1], second);
  if (parts[0].empty()) {
    // "-N" asks for the last N bytes, all of them when N is the length or more.
    std::int64_t last = second.value;
    return {Expected::kRange, last >= length ? 0 : length - last, length - 1, {}};
  }
  return {Expected::kRange, start, second.value, {}};
}

std::string Describe(std::string_view value, std::int64_t length) {
  return std::string(value) + " on a length of " + std::to_string(length);
}

void CheckOneLength(std::string_view value, std::int64_t length) {
  const Expected expected = Expect(value, length);
  const std::string detail = Describe(value, length);
  std::optional<Expected::Kind> failed;
  std::string message;
  std::int64_t start = 0, end = 0;
  try {
    auto range = LopakTo::ParseRangeHeader(value, length);
    start = range.first;
    end = range.second;
  } catch (const lopak::FormatError& e) {
    failed = Expected::kFormat;
    message = e.what();
  } catch (const lopak::OverflowError& e) {
    failed = Expected::kOverflow;
    message = e.what();
  } catch (const lopak::IndexOutOfRangeError& e) {
    failed = Expected::kNoDash;
    message = e.what();
  }
  // Any other exception escapes and is reported by libFuzzer as a crash.
  if (!failed) {
    LOPAK_FUZZ_CHECK(expected.kind == Expected::kRange, detail + ": parsed, should fail with " +
                                                            expected.message);
    LOPAK_FUZZ_CHECK(start == expected.start && end == expected.end,
                     detail + ": gave " + std::to_string(start) + "-" + std::to_string(end) +
                         ", expected " + std::to_string(expected.start) + "-" +
                         std::to_string(expected.end));
    // Neither end is ever negative except the open end of an empty file.
    LOPAK_FUZZ_CHECK(start >= 0 && (end >= 0 || (length == 0 && end == -1)), detail);
    return;
  }
  LOPAK_FUZZ_CHECK(*failed == expected.kind, detail + ": failed with " + message);
  LOPAK_FUZZ_CHECK(message == lopak::fuzz::UpToNul(expected.message),
                   detail + ": message " + message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view value(reinterpret_cast<const char*>(data), size);
  for (std::int64_t length : {std::int64_t{0}, std::int64_t{1}, std::int64_t{1000}, kMax}) {
    CheckOneLength(value, length);
  }
  return 0;
}
