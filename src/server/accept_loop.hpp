#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/lopak_to.hpp"

namespace lopak {

// "\r\nStarting Lopak " and the time as yyyy-MM-dd HH:mm:ss.
std::string BuildStartLine(const std::tm& local_time);

// "Visit " and the prefixes joined by " ", " , Auth " and the user name (the text before the
// first ":") or "anonymous" for a blank auth text, " , ReadOnly ", the read-only text, "\r\n".
std::string BuildBannerLine(const std::vector<std::string>& prefixes,
                            const std::optional<std::string>& auth_text,
                            std::string_view read_only_text);

// The prefix with every "*" replaced by "localhost".
std::string MakeExampleUrl(std::string_view prefix);

// The usage sections, one console line each: Silent startup, List, Download, and Upload and
// Delete unless the server is read-only.
std::vector<std::string> BuildUsageText(const LopakTo& server, std::string_view example_url);

}  // namespace lopak
