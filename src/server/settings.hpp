#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lopak {

// Blank: absent, empty, or only white space (tab to CR, space, U+0085, U+00A0 and every Unicode
// space, line or paragraph separator). Texts are UTF-8.
bool IsBlank(std::string_view text);
bool IsBlank(const std::optional<std::string>& text);
inline bool IsBlank(const std::string& text) { return IsBlank(std::string_view(text)); }
inline bool IsBlank(const char* text) { return IsBlank(std::string_view(text)); }

// The text without the white space of IsBlank at both ends.
std::string TrimWhiteSpace(std::string_view text);

// Normalises a path by its text alone: a run of "/" becomes one, "." segments are dropped, ".."
// removes the segment before it (staying at "/"), a trailing "/" stays; empty becomes "/".
std::string NormalizePathText(std::string_view path);

// A root that does not begin with "/" joined to `cwd`, then normalised; throws SettingsError
// "Null character in path." for a root holding U+0000.
std::string MakeRootAbsolute(std::string_view root, std::string_view cwd);

// `name` alone when it begins with "/", else `folder`, a "/" unless `folder` ends with one, and
// `name`.
std::string JoinPath(std::string_view folder, std::string_view name);

// Items at "||", those holding ":" kept, name before the first ":", value up to the second;
// throws SettingsError "An item with the same key has already been added. Key: {name}".
std::vector<std::pair<std::string, std::string>> BuildExtraHeaderTable(std::string_view text);

// The fixed version text of this build, after "x-version:".
inline constexpr std::string_view kVersionText = "1.0.0";

}  // namespace lopak
