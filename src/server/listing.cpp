#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"
#include "text/html_encoding.hpp"
#include "text/text_encoding.hpp"

namespace lopak {
namespace {

// The zone is read once while the process starts, so that no listing pays for it and every
// listing of a run shows times in the same zone.
[[maybe_unused]] const bool kTimeZoneRead = (tzset(), true);

// 1601-01-01 00:00:00 UTC in Unix seconds: the time shown for an entry that is gone when its
// time is read.
constexpr std::int64_t kFileTimeEpoch = -11644473600;

constexpr std::string_view kStyle =
    "<style>table{border-collapse:collapse}table td,table th{padding:3px 10px;white-space:nowrap;"
    "border:1px #ddd solid}table td{text-align:right}table td:first-child{text-align:left}"
    "a{color:#1ba1e2;text-decoration:none}a:hover{color:#13709e;text-decoration:underline}"
    "</style>";

constexpr std::size_t kSizeColumnWidth = 10;

// One listed entry; its name lives in the shared name buffer so that gathering a large folder
// does not allocate per entry.
struct Entry {
  std::size_t name_offset;
  std::size_t name_length;
  std::int64_t write_time;
  std::int64_t length;
};

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

std::string JoinEntryPath(const std::string& folder, std::string_view name) {
  std::string path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The failure of a folder or entry that cannot be read, as the client is told of it.
[[noreturn]] void ThrowForPath(int error, const std::string& path) {
  if (error == EACCES || error == EPERM) {
    throw AccessDeniedError("Access to the path '" + path + "' is denied.");
  }
  throw IoError(std::strerror(error));
}

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no surrogates,
// nothing above U+10FFFF), or 0 when the byte there starts none.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() - i < length) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = Utf8SequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// True when HTML encoding would leave the text as it is; most names are plain ASCII, and they
// skip the encoder and its allocation.
bool IsHtmlNeutral(std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '<':
      case '>':
      case '&':
      case '"':
      case '\'':
        return false;
      default:
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
  }
  return true;
}

void AppendHtmlEncoded(std::string& out, std::string_view text) {
  if (IsHtmlNeutral(text)) {
    out += text;
  } else if (IsValidUtf8(text)) {
    out += text::HtmlEncode(text);
  } else {
    out += text::HtmlEncode(text::SanitizeUtf8(text));
  }
}

// Characters that a browser would read as something other than part of the path in a relative
// link ("100%.txt", "a#b.txt", "a:b.txt" as a scheme, "a\b.txt" as a folder), control
// characters it drops or mangles, and bytes of no character.
bool NeedsPercentEscape(unsigned char byte) {
  return byte == '%' || byte == '#' || byte == '?' || byte == ':' || byte == '\\' || byte < 0x20 ||
         byte == 0x7F;
}

void AppendPercentEscaped(std::string& out, std::string_view bytes) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  for (unsigned char byte : bytes) {
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
}

void AppendLinkTarget(std::string& out, std::string_view name) {
  // A browser also strips blanks at either end of a link target.
  bool plain = name.empty() || (name.front() != ' ' && name.back() != ' ');
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (!plain || NeedsPercentEscape(byte) || byte >= 0x80) {
      plain = false;
      break;
    }
  }
  if (plain) {
    AppendHtmlEncoded(out, name);
    return;
  }
  std::string escaped;
  escaped.reserve(name.size() * 3);
  for (std::size_t i = 0; i < name.size();) {
    auto byte = static_cast<unsigned char>(name[i]);
    std::size_t length = Utf8SequenceLength(name, i);
    // C1 controls (U+0080 to U+009F) are escaped like the C0 ones.
    bool c1_control = length == 2 && byte == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
    bool edge_blank = byte == ' ' && (i == 0 || i + 1 == name.size());
    if (length == 0) {
      AppendPercentEscaped(escaped, name.substr(i, 1));
      i += 1;
    } else if (c1_control || edge_blank || (length == 1 && NeedsPercentEscape(byte))) {
      AppendPercentEscaped(escaped, name.substr(i, length));
      i += length;
    } else {
      escaped.append(name, i, length);
      i += length;
    }
  }
  out += text::HtmlEncode(escaped);
}

void AppendPlainName(std::string& out, std::string_view name) {
  if (IsValidUtf8(name)) {
    out += name;
  } else {
    out += text::SanitizeUtf8(name);
  }
}

void PutDigits(char* at, int value, int count) {
  for (int k = count - 1; k >= 0; --k) {
    at[k] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// "yyyy-MM-dd HH:mm:ss" in local time. Entries of one folder often share a time, so the last
// conversion is kept.
class TimeTextCache {
 public:
  std::string_view Format(std::int64_t seconds) {
    if (length_ != 0 && seconds == seconds_) return {text_.data(), length_};
    seconds_ = seconds;
    time_t time = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&time, &local) == nullptr) {
      time = static_cast<time_t>(kFileTimeEpoch);
      localtime_r(&time, &local);
    }
    long long year = static_cast<long long>(local.tm_year) + 1900;
    char* at = text_.data();
    if (year >= 0 && year <= 9999) {
      PutDigits(at, static_cast<int>(year), 4);
      at += 4;
    } else {
      std::string digits = std::to_string(year);
      std::memcpy(at, digits.data(), digits.size());
      at += digits.size();
    }
    *at++ = '-';
    PutDigits(at, local.tm_mon + 1, 2);
    at += 2;
    *at++ = '-';
    PutDigits(at, local.tm_mday, 2);
    at += 2;
    *at++ = ' ';
    PutDigits(at, local.tm_hour, 2);
    at += 2;
    *at++ = ':';
    PutDigits(at, local.tm_min, 2);
    at += 2;
    *at++ = ':';
    PutDigits(at, local.tm_sec, 2);
    at += 2;
    length_ = static_cast<std::size_t>(at - text_.data());
    return {text_.data(), length_};
  }

 private:
  std::int64_t seconds_ = 0;
  std::size_t length_ = 0;
  std::array<char, 40> text_{};
};

// The size column: the size text with its unit cut to one letter ("1.5K", "512").
std::string SizeColumnText(std::int64_t length) {
  std::string text = LopakTo::FormatByte(2, 1024, "", static_cast<double>(length));
  while (!text.empty() && text.back() == 'B') text.pop_back();
  while (!text.empty() && text.back() == 'i') text.pop_back();
  return text;
}

struct FolderContents {
  std::string names;
  std::vector<Entry> files;
  std::vector<Entry> folders;

  std::string_view Name(const Entry& entry) const {
    return std::string_view(names).substr(entry.name_offset, entry.name_length);
  }
};

// Reads the folder's entries in the order the directory returns them, each with its time and
// (for files) its length. Symbolic links count as what they point to; a link that points
// nowhere is shown as an empty file with the epoch time rather than failing the listing.
FolderContents ReadFolder(const std::string& folder) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(folder.c_str()));
  if (!dir) ThrowForPath(errno, folder);
  int dir_fd = dirfd(dir.get());

  FolderContents contents;
  contents.names.reserve(4096);
  for (;;) {
    errno = 0;
    dirent* record = readdir(dir.get());
    if (record == nullptr) {
      if (errno != 0) ThrowForPath(errno, folder);
      break;
    }
    const char* name = record->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;

    std::string_view name_view(name);
    Entry entry{contents.names.size(), name_view.size(), kFileTimeEpoch, 0};
    bool is_folder;
    struct stat info;
    if (fstatat(dir_fd, name, &info, 0) == 0) {
      is_folder = S_ISDIR(info.st_mode);
      entry.write_time = static_cast<std::int64_t>(info.st_mtim.tv_sec);
      entry.length = is_folder ? 0 : static_cast<std::int64_t>(info.st_size);
    } else if (errno == ENOENT || errno == ELOOP) {
      int stat_error = errno;
      struct stat link_info;
      if (fstatat(dir_fd, name, &link_info, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(link_info.st_mode)) {
        is_folder = false;
      } else if (record->d_type == DT_DIR) {
        // A folder that went away after the enumeration only loses its time.
        is_folder = true;
      } else if (record->d_type == DT_UNKNOWN && stat_error == ENOENT) {
        // Gone before we could tell what it was: it was never part of the enumeration.
        continue;
      } else {
        throw FileNotFoundError("Could not find file '" + JoinEntryPath(folder, name_view) + "'.");
      }
    } else {
      ThrowForPath(errno, JoinEntryPath(folder, name_view));
    }
    contents.names += name_view;
    (is_folder ? contents.folders : contents.files).push_back(entry);
  }
  return contents;
}

bool WantsPlainText(const http::HttpRequest& request) {
  std::optional<std::string_view> agent = request.Header("User-Agent");
  return !agent || agent->empty() || agent->starts_with("curl/") ||
         agent->starts_with("WindowsPowerShell/");
}

std::string BuildPlainText(const FolderContents& contents, std::string_view path) {
  std::string out;
  out.reserve(64 + path.size() + contents.names.size() +
              (contents.files.size() + contents.folders.size()) * 40);
  TimeTextCache times;
  out += "\r\n\r\nIndex of ";
  out += path;
  out += '\n';
  for (const Entry& entry : contents.folders) {
    out += times.Format(entry.write_time);
    out += "           -  ";
    AppendPlainName(out, contents.Name(entry));
    out += "/\n";
  }
  for (const Entry& entry : contents.files) {
    out += times.Format(entry.write_time);
    out += "  ";
    std::string size = SizeColumnText(entry.length);
    if (size.size() < kSizeColumnWidth) out.append(kSizeColumnWidth - size.size(), ' ');
    out += size;
    out += "  ";
    AppendPlainName(out, contents.Name(entry));
    out += '\n';
  }
  return out;
}

std::string BuildHtml(const FolderContents& contents, std::string_view path) {
  std::string out;
  out.reserve(512 + kStyle.size() + path.size() * 2 + contents.names.size() * 2 +
              (contents.files.size() + contents.folders.size()) * 80);
  TimeTextCache times;
  out += "<html><head><title>Index of ";
  AppendHtmlEncoded(out, path);
  out += "</title>";
  out += kStyle;
  out += "</head><body><h1>Index of ";
  AppendHtmlEncoded(out, path);
  out +=
      "</h1><table><tr><th>Name</th><th>Size</th><th>Last Modified</th></tr>"
      "<tr><td colspan=\"3\"><a href=\"../\">../</a></td>";
  for (const Entry& entry : contents.folders) {
    std::string_view name = contents.Name(entry);
    out += "<tr><td><a href=\"";
    AppendLinkTarget(out, name);
    out += "/\">";
    AppendHtmlEncoded(out, name);
    out += "/</a></td><td>-</td><td>";
    out += times.Format(entry.write_time);
    out += "</td></tr>";
  }
  for (const Entry& entry : contents.files) {
    std::string_view name = contents.Name(entry);
    out += "<tr><td><a href=\"";
    AppendLinkTarget(out, name);
    out += "\">";
    AppendHtmlEncoded(out, name);
    out += "</a></td><td>";
    out += SizeColumnText(entry.length);
    out += "</td><td>";
    out += times.Format(entry.write_time);
    out += "</td></tr>";
  }
  out += "</table></body></html>";
  return out;
}

}  // namespace

std::string LopakTo::GenerateDirectoryListingHtml(const std::string& folder,
                                                  const http::HttpRequest& request) {
  FolderContents contents = ReadFolder(folder);
  if (WantsPlainText(request)) return BuildPlainText(contents, request.LocalPath());
  return BuildHtml(contents, request.LocalPath());
}

}  // namespace lopak
