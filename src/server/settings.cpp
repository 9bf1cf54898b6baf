/*
 * Turns option texts into the settings the server runs with, and holds the text helpers for that
 * work. The constructor supplies a default for every setting but the credentials, and Init then
 * lays the given options over them and derives the absolute root, the text encoding, the expected
 * Authorization value and the header table. Path handling here works on text alone, without asking
 * the file system, so symbolic links are not resolved. Init is meant to run before the server
 * starts, since requests read its results.
 */
#include "server/settings.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "server/errors.hpp"
#include "server/lopak_to.hpp"
#include "server/thread_pool.hpp"
#include "text/base64.hpp"
#include "text/text_encoding.hpp"
#include "text/ascii.hpp"

namespace lopak {
namespace {

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The buffer doubles, 256 to 512 to 1024 bytes, for as long as getcwd reports it too small;
// another error is thrown. The final resize cuts the unused zero bytes off.
std::string CurrentDirectory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) {
      throw IoError(std::string("Cannot read the current working directory: ") +
                    std::strerror(errno));
    }
    buffer.resize(buffer.size() * 2);
  }
}

using text::EqualsNoCase;

}  // namespace

bool IsBlank(std::string_view text) {
  std::size_t offset = 0;
  while (offset < text.size()) {
    text::DecodedCodePoint decoded = text::DecodeUtf8At(text, offset);
    // An invalid byte counts as content, so such a text is not blank. An empty text never enters
    // the loop and is blank.
    if (!decoded.valid || !IsWhiteSpace(decoded.code_point)) return false;
    offset += decoded.length;
  }
  return true;
}

bool IsBlank(const std::optional<std::string>& text) {
  return !text || IsBlank(std::string_view(*text));
}

// `begin` stays at the text's size until the first character that is not white space, and `end`
// moves past each such character. For "  a b " they finish at 2 and 5, giving "a b"; for white
// space alone `end` stays 0 and the result is empty.
std::string TrimWhiteSpace(std::string_view text) {
  // One pass forward: UTF-8 cannot be decoded backwards safely when it holds invalid bytes.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t offset = 0;
  while (offset < text.size()) {
    text::DecodedCodePoint decoded = text::DecodeUtf8At(text, offset);
    if (!decoded.valid || !IsWhiteSpace(decoded.code_point)) {
      if (begin == text.size()) begin = offset;
      end = offset + decoded.length;
    }
    offset += decoded.length;
  }
  if (begin >= end) return {};
  return std::string(text.substr(begin, end - begin));
}

// "/a//b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c/". The result begins
// with "/" even for a relative path. The segments are views into `path`, so it must stay alive
// until the output is built.
std::string NormalizePathText(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view segment = path.substr(start, slash - start);
    if (segment == "..") {
      // With no segment left, ".." is ignored, so the result cannot climb above "/".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = slash + 1;
  }
  std::string out;
  out.reserve(path.size() + 1);
  for (std::string_view segment : segments) out.append("/").append(segment);
  // Only a literal final "/" is kept: "/a/b/.." gives "/a", without one.
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

std::string MakeRootAbsolute(std::string_view root, std::string_view cwd) {
  // C path calls stop at a null character, so a root holding one would name a different folder
  // there.
  if (root.find('\0') != std::string_view::npos) throw SettingsError("Null character in path.");
  if (!root.empty() && root.front() == '/') return NormalizePathText(root);
  return NormalizePathText(JoinPath(cwd, root));
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  if (!name.empty() && name.front() == '/') return std::string(name);
  std::string out(folder);
  // An empty name still gets the separator: "/srv" and "" give "/srv/".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::vector<std::pair<std::string, std::string>> BuildExtraHeaderTable(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  for (;;) {
    std::size_t bars = text.find("||", start);
    if (bars == std::string_view::npos) {
      items.push_back(text.substr(start));
      break;
    }
    items.push_back(text.substr(start, bars - start));
    start = bars + 2;
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::string_view item : items) {
    std::size_t first = item.find(':');
    // An item without ":" is skipped, so an empty text yields an empty table.
    if (first == std::string_view::npos) continue;
    std::size_t second = item.find(':', first + 1);
    // In "a:b:c" the colons are at 1 and 3, so the value is the one character at 2, "b"; anything
    // from the second colon on is dropped.
    std::string_view value = second == std::string_view::npos
                                 ? item.substr(first + 1)
                                 : item.substr(first + 1, second - first - 1);
    entries.emplace_back(std::string(item.substr(0, first)), std::string(value));
  }
  // Every item is cut before the first entry is added, so a duplicate is found only here.
  std::vector<std::pair<std::string, std::string>> table;
  std::unordered_set<std::string> names;
  for (auto& entry : entries) {
    // Names are compared exactly, so two that differ only in case both pass. The set holds its own
    // copy, which lets the entry be moved afterwards; the vector keeps the order of the text.
    if (!names.insert(entry.first).second) {
      throw SettingsError("An item with the same key has already been added. Key: " + entry.first);
    }
    table.push_back(std::move(entry));
  }
  return table;
}

// These values also appear as the defaults in the start-up prompts, before Init has run. Reading
// the current directory can throw IoError.
LopakTo::LopakTo()
    : url_prefix_("http://*:713/"),
      root_(CurrentDirectory()),
      index_file_name_("index.html"),
      suffix_(".html"),
      charset_name_("utf-8"),
      text_encoding_(&text::Utf8Encoding()),
      not_found_page_name_("404.html"),
      read_only_text_("false"),
      extra_header_text_("access-control-allow-origin:*||x-server:Kavup||x-version:" +
                         std::string(kVersionText)) {}

// A blank option leaves the present value in place. The derived values are computed after the
// texts they depend on, so keep that order when adding a setting.
void LopakTo::Init(const LopakModel& model) {
  listener_ = std::make_unique<http::HttpListener>(ThreadPool(), Workers());
  if (!IsBlank(model.urls)) url_prefix_ = *model.urls;
  listener_->AddPrefix(url_prefix_);
  if (!IsBlank(model.root)) root_ = *model.root;
  // A relative root is fixed against the directory current at this moment; a later change of
  // directory does not move it.
  root_ = MakeRootAbsolute(root_, CurrentDirectory());
  if (!IsBlank(model.index)) index_file_name_ = *model.index;
  if (!IsBlank(model.suffix)) suffix_ = *model.suffix;
  if (!IsBlank(model.charset)) charset_name_ = *model.charset;
  text_encoding_ = &text::SelectTextEncoding(charset_name_);
  if (!IsBlank(model.not_found)) not_found_page_name_ = *model.not_found;
  if (!IsBlank(model.readonly)) read_only_text_ = *model.readonly;
  // Taken over without the blank test: absent or empty turns authentication off, but a single
  // space counts as credentials.
  auth_text_ = model.auth;
  // Computed once: every request compares against it.
  expected_authorization_.clear();
  if (auth_text_ && !auth_text_->empty()) {
    // For "a:b" this gives "Basic YTpi", the form in which a client sends it.
    expected_authorization_ = "Basic " + text::EncodeBase64(*auth_text_);
  }
  // Only emptiness is tested, so a text of one space replaces the default headers and leaves none.
  if (model.headers && !model.headers->empty()) extra_header_text_ = *model.headers;
  extra_headers_ = BuildExtraHeaderTable(extra_header_text_);
}

// "true" in any letter case makes the server read-only; other texts, such as "1" or "yes", do not.
bool LopakTo::IsReadOnly() const { return EqualsNoCase(read_only_text_, "true"); }

}  // namespace lopak
