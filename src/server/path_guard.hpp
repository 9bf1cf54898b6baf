#pragma once

#include <string>
#include <string_view>

namespace lopak {

// A request's path mapped onto the root.
struct MappedTarget {
  std::string target;     // normalised when inside, else as joined
  std::string directory;  // the target without its last segment
  bool inside = false;    // whether the normalised target lies inside the root
};

// Joins the decoded URL path (leading "/" removed) to the root and checks, by text alone, that
// the normalised result lies inside the root. Outside, `directory` is the one the refusal names.
MappedTarget MapTargetPath(std::string_view root, std::string_view decoded_path);

// The path up to its last "/", that "/" and the ones before it excluded, runs of "/" written as
// one; "/" when the last "/" is the first character.
std::string DirectoryOf(std::string_view path);

}  // namespace lopak
