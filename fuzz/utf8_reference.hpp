#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// A second, deliberately different reading of UTF-8 for the fuzz targets to compare against:
// sequences are taken apart by their bit patterns and then judged by re-encoding, instead of by
// the per-lead byte ranges the server uses.

namespace lopak::fuzz {

constexpr char32_t kReplacement = 0xFFFD;

// The length a lead byte announces by its high bits, or 0 for a byte that cannot lead.
inline std::size_t AnnouncedLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

inline std::size_t EncodedLength(char32_t code_point) {
  if (code_point < 0x80) return 1;
  if (code_point < 0x800) return 2;
  if (code_point < 0x10000) return 3;
  return 4;
}

inline void AppendUtf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Whether `sequence` is exactly one well-formed UTF-8 sequence: its bits give a scalar value
// (not a surrogate, at most U+10FFFF) whose shortest encoding has this very length.
inline bool IsOneWellFormedSequence(std::string_view sequence, char32_t* code_point = nullptr) {
  if (sequence.empty()) return false;
  auto lead = static_cast<unsigned char>(sequence[0]);
  std::size_t length = AnnouncedLength(lead);
  if (length == 0 || length != sequence.size()) return false;
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t value = lead & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(sequence[i]);
    if ((next & 0xC0) != 0x80) return false;
    value = (value << 6) | (next & 0x3F);
  }
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  if (EncodedLength(value) != length) return false;
  if (code_point != nullptr) *code_point = value;
  return true;
}

// Whether some well-formed sequence begins with `prefix`. Only the second byte of a sequence
// has a range narrower than 80..BF, so padding with the lowest and with the highest
// continuation byte covers every completion.
inline bool CanBeginWellFormedSequence(std::string_view prefix) {
  std::size_t length = AnnouncedLength(static_cast<unsigned char>(prefix[0]));
  if (length == 0 || prefix.size() > length) return false;
  for (char pad : {'\x80', '\xBF'}) {
    std::string padded(prefix);
    padded.append(length - prefix.size(), pad);
    if (IsOneWellFormedSequence(padded)) return true;
  }
  return false;
}

// The code points of `bytes`, each maximal ill-formed subpart (the longest start of a
// well-formed sequence, or else one byte) read as U+FFFD.
inline std::u32string DecodeUtf8Reference(std::string_view bytes) {
  std::u32string out;
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t length = AnnouncedLength(static_cast<unsigned char>(bytes[offset]));
    char32_t code_point = 0;
    if (length != 0 && offset + length <= bytes.size() &&
        IsOneWellFormedSequence(bytes.substr(offset, length), &code_point)) {
      out.push_back(code_point);
      offset += length;
      continue;
    }
    std::size_t subpart = 1;
    while (offset + subpart < bytes.size() &&
           CanBeginWellFormedSequence(bytes.substr(offset, subpart + 1))) {
      ++subpart;
    }
    out.push_back(kReplacement);
    offset += subpart;
  }
  return out;
}

inline std::string EncodeUtf8(std::u32string_view code_points) {
  std::string out;
  for (char32_t code_point : code_points) AppendUtf8(out, code_point);
  return out;
}

inline bool IsValidUtf8(std::string_view bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    std::size_t length = AnnouncedLength(static_cast<unsigned char>(bytes[offset]));
    if (length == 0 || offset + length > bytes.size() ||
        !IsOneWellFormedSequence(bytes.substr(offset, length))) {
      return false;
    }
    offset += length;
  }
  return true;
}

}  // namespace lopak::fuzz
