/*
 * Joins a request's decoded path to the root folder and decides whether the result lies inside it.
 * The decision is made on the normalised text, and when `inside` is set that same text is what the
 * caller gets.
 */
#include "server/path_guard.hpp"

#include "server/settings.hpp"

namespace lopak {
namespace {

bool LiesInsideRoot(std::string_view normalised, std::string_view root) {
  if (root == "/") return true;
  if (!root.empty() && root.back() == '/') root.remove_suffix(1);
  if (normalised.substr(0, root.size()) != root) return false;
  // The root "/srv/www" takes in "/srv/www/a" but not "/srv/www2", because the prefix must end
  // where a segment ends.
  return normalised.size() == root.size() || normalised[root.size()] == '/';
}

}  // namespace

// "/srv//a/b.txt" gives "/srv/a", "/a" gives "/", and a path without a slash comes back whole.
std::string DirectoryOf(std::string_view path) {
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::string(path);
  while (last > 0 && path[last - 1] == '/') --last;
  if (last == 0) return "/";
  std::string directory;
  directory.reserve(last);
  for (std::size_t i = 0; i < last; ++i) {
    if (path[i] == '/' && !directory.empty() && directory.back() == '/') continue;
    directory.push_back(path[i]);
  }
  return directory;
}

MappedTarget MapTargetPath(std::string_view root, std::string_view decoded_path) {
  while (!decoded_path.empty() && decoded_path.front() == '/') decoded_path.remove_prefix(1);
  MappedTarget mapped;
  mapped.target = std::string(root);
  mapped.directory = std::string(root);
  if (!decoded_path.empty()) {
    if (mapped.target.empty() || mapped.target.back() != '/') mapped.target += '/';
    mapped.target += decoded_path;
    mapped.directory = DirectoryOf(mapped.target);
  }
  std::string normalised = NormalizePathText(mapped.target);
  // Outside the root, `target` keeps the joined, unnormalised text, so callers must look at
  // `inside` first.
  if (!LiesInsideRoot(normalised, root)) return mapped;
  mapped.inside = true;
  mapped.target = std::move(normalised);
  mapped.directory = DirectoryOf(mapped.target);
  return mapped;
}

}  // namespace lopak
