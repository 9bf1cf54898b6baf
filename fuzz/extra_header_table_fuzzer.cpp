// Fuzzes BuildExtraHeaderTable. The input is the extra-header text. The table must hold the
// items cut at "||" that contain a ":", each as the text before the first ":" and the text up
// to the second, in the order of the text, or the duplicate-name failure naming the first name
// that comes twice.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_check.hpp"
#include "server/errors.hpp"
#include "server/settings.hpp"

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

// Cuts by walking the text once, a character at a time, instead of searching for separators.
Table ExpectedEntries(std::string_view text) {
  std::vector<std::string> items(1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '|' && i + 1 < text.size() && text[i + 1] == '|') {
      items.emplace_back();
      ++i;
    } else {
      items.back().push_back(text[i]);
    }
  }
  Table entries;
  for (const std::string& item : items) {
    int colons = 0;
    std::string name, value;
    for (char c : item) {
      if (c == ':') {
        ++colons;
      } else if (colons == 0) {
        name.push_back(c);
      } else if (colons == 1) {
        value.push_back(c);
      }
    }
    if (colons > 0) entries.emplace_back(std::move(name), std::move(value));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Table expected = ExpectedEntries(text);
  std::string first_duplicate;
  bool has_duplicate = false;
  std::set<std::string> seen;
  for (const auto& entry : expected) {
    if (!seen.insert(entry.first).second) {
      first_duplicate = entry.first;
      has_duplicate = true;
      break;
    }
  }

  Table table;
  try {
    table = lopak::BuildExtraHeaderTable(text);
  } catch (const lopak::SettingsError& e) {
    LOPAK_FUZZ_CHECK(has_duplicate, std::string(text) + ": refused with " + e.what());
    const std::string message =
        "An item with the same key has already been added. Key: " + first_duplicate;
    LOPAK_FUZZ_CHECK(e.what() == lopak::fuzz::UpToNul(message),
                     std::string(text) + ": " + e.what());
    return 0;
  }
  LOPAK_FUZZ_CHECK(!has_duplicate, std::string(text) + ": accepted the name twice: " +
                                       first_duplicate);
  LOPAK_FUZZ_CHECK(table.size() == expected.size(),
                   std::string(text) + ": " + std::to_string(table.size()) + " entries");
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& [name, value] = table[i];
    LOPAK_FUZZ_CHECK(name == expected[i].first && value == expected[i].second,
                     std::string(text) + ": entry " + name + " = " + value);
    // What the cutting rules imply whatever the text: no separator survives inside an entry.
    LOPAK_FUZZ_CHECK(name.find(':') == std::string::npos && value.find(':') == std::string::npos,
                     std::string(text));
    LOPAK_FUZZ_CHECK(name.find("||") == std::string::npos && value.find("||") == std::string::npos,
                     std::string(text));
  }
  return 0;
}
