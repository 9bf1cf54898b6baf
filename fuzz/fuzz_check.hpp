#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace lopak::fuzz {

// The bytes with everything but printable ASCII written as \xHH, so a report shows the input.
inline std::string EscapeBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

// What an exception's what() can show of `message`: a C string ends at its first NUL.
inline std::string_view UpToNul(std::string_view message) {
  return message.substr(0, message.find('\0'));
}

// Reports a broken property and aborts: libFuzzer keeps the input that led here as a crash.
[[noreturn]] inline void FailProperty(const char* file, int line, const char* condition,
                                      std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property does not hold: %s\n", file, line, condition);
  if (!detail.empty()) std::fprintf(stderr, "  %s\n", EscapeBytes(detail).c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace lopak::fuzz

// Checks a property of the code under test; `detail` names the case (any bytes).
#define LOPAK_FUZZ_CHECK(condition, detail)                                      \
  do {                                                                           \
    if (!(condition)) {                                                          \
      ::lopak::fuzz::FailProperty(__FILE__, __LINE__, #condition, (detail));     \
    }                                                                            \
  } while (false)
