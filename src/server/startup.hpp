#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/lopak_to.hpp"

namespace lopak {

// The arguments of a NUL-separated block as /proc/self/cmdline holds it; empty arguments stay.
std::vector<std::string> SplitArgumentBlock(std::string_view block);

// One (name, value) pair per argument that begins with "-", in their order; the value is the
// next argument unless it is missing or begins with "-", then it is empty. Nothing is altered.
std::vector<std::pair<std::string, std::string>> BuildArgumentPairs(
    const std::vector<std::string>& args);

// The record filled from the pairs: each option takes the value of the first pair whose name
// equals its option name exactly ("--urls", "--root", ...); options not named stay absent.
LopakTo::LopakModel LookUpOptions(const std::vector<std::pair<std::string, std::string>>& pairs);

// One line of `input` without its line end ("\n" or "\r\n"); none at the end of the input.
std::optional<std::string> ReadConsoleLine(std::FILE* input);

// Writes the nine prompts through `write` (the first seven showing the defaults of `defaults`)
// and reads one answer from `input` for each: trimmed, but the auth answer as read. Once the
// input has ended, that answer and the rest stay absent. When `input` is a terminal the auth
// answer is read without echo.
LopakTo::LopakModel ReadModelFromPrompts(const LopakTo& defaults, std::FILE* input,
                                         const std::function<void(std::string_view)>& write);

// The line an unhandled start-up error leaves on standard error: "Unhandled exception. ", the
// error's type name, ": " and its message.
std::string DescribeUnhandledException(std::exception_ptr error);

}  // namespace lopak
