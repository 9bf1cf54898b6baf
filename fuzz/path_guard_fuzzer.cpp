// Fuzzes the root and target normalisation and the path guard: NormalizePathText,
// MakeRootAbsolute and MapTargetPath. The input is a root, a line feed and a decoded URL path
// (no line feed: the whole input is the root and the path is empty). The root is made absolute
// against two working directories, and the path is mapped onto each result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "server/errors.hpp"
#include "server/path_guard.hpp"
#include "server/settings.hpp"

namespace {

// Cuts at every "/" and keeps the empty pieces: "/a/" gives "", "a" and "". The loop condition
// lets start equal the size, so the piece after a trailing "/" is still taken and an empty path
// gives one empty segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> SegmentsOf(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return segments;
}

// Normalises from the last segment back to the first, counting the ".." still to apply, the
// mirror image of the server's stack.
std::string ReferenceNormalize(std::string_view path) {
  std::vector<std::string_view> segments = SegmentsOf(path);
  std::vector<std::string_view> kept_backwards;
  // Each ".." met waits here for a name to its left to cancel. For "/a/b/../c" the walk keeps "c",
  // counts one "..", drops "b" and keeps "a", which gives "/a/c". Those still waiting at the front
  // are dropped, so "/../a" gives "/a".
  std::size_t pending_up = 0;
  for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      ++pending_up;
    } else if (pending_up > 0) {
      --pending_up;
    } else {
      kept_backwards.push_back(*it);
    }
  }
  std::string out;
  for (auto it = kept_backwards.rbegin(); it != kept_backwards.rend(); ++it) {
    out += '/';
    out += *it;
  }
  // An empty result becomes "/", and a trailing "/" survives from the input: "a/b/" gives "/a/b/",
  // while "a/b/.." gives "/a".
  if (out.empty() || (!path.empty() && path.back() == '/')) out += '/';
  return out;
}

// The path up to its last "/", that "/" and those right before it left out, runs of "/" as one.
std::string ReferenceDirectoryOf(std::string_view path) {
  // For "/a//b//c" the last "/" is at 6 and the one before it moves the end to 5; the copy then
  // folds "/a//b" into "/a/b".
  std::size_t end = path.rfind('/');
  if (end == std::string_view::npos) return std::string(path);
  while (end > 0 && path[end - 1] == '/') --end;
  // Only slashes stand before the last name, as in "/a" or "//a", so the directory is the root
  // itself.
  if (end == 0) return "/";
  std::string out;
  for (char c : path.substr(0, end)) {
    if (!(c == '/' && !out.empty() && out.back() == '/')) out += c;
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// What every normalised path looks like, whatever it came from.
void CheckNormalised(std::string_view normalised, std::string_view from) {
  const std::string detail = std::string(from) + " -> " + std::string(normalised);
  LOPAK_FUZZ_CHECK(!normalised.empty() && normalised.front() == '/', detail);
  LOPAK_FUZZ_CHECK(!Contains(normalised, "//") && !Contains(normalised, "/./") &&
                       !Contains(normalised, "/../"),
                   detail);
  LOPAK_FUZZ_CHECK(!EndsWith(normalised, "/.") && !EndsWith(normalised, "/.."), detail);
  // A final "/" must be there when the source text had one or the result is the bare root, and
  // must be absent otherwise.
  bool keeps_slash = normalised == "/" || (!from.empty() && from.back() == '/');
  LOPAK_FUZZ_CHECK(EndsWith(normalised, "/") == keeps_slash, detail);
  // Normalising is idempotent: a second pass must change nothing.
  LOPAK_FUZZ_CHECK(lopak::NormalizePathText(normalised) == normalised, detail + " (twice)");
}

void CheckNormalize(std::string_view path) {
  std::string normalised = lopak::NormalizePathText(path);
  LOPAK_FUZZ_CHECK(normalised == ReferenceNormalize(path),
                   std::string(path) + " -> " + normalised + ", expected " +
                       ReferenceNormalize(path));
  CheckNormalised(normalised, path);
}

// Expects a root that is already absolute and normalised. That makes joined.back() valid, and it
// means a ".." in the joined text can come only from the URL path.
void CheckMapping(const std::string& root, std::string_view decoded_path) {
  lopak::MappedTarget mapped = lopak::MapTargetPath(root, decoded_path);
  const std::string detail = root + " with " + std::string(decoded_path) + " -> " +
                             mapped.target + " (" + (mapped.inside ? "inside" : "outside") + ")";

  // Leading slashes go first, so the path is joined below the root and cannot replace it.
  std::string_view relative = decoded_path;
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string joined = root;
  if (!relative.empty()) {
    if (joined.back() != '/') joined += '/';
    joined += relative;
  }
  std::string normalised = ReferenceNormalize(joined);
  // For the root "/" this is empty, so that bare_root + "/" is "/" and not "//".
  std::string bare_root = EndsWith(root, "/") ? root.substr(0, root.size() - 1) : root;
  // The "/" added before comparing keeps siblings out: "/srv/lopak2" begins with the text
  // "/srv/lopak" but is not inside it. Equality with the bare root is needed for a path such as
  // "x/..", which normalises to the root without a final "/".
  bool inside = root == "/" || normalised == bare_root || normalised == bare_root + "/" ||
                normalised.compare(0, bare_root.size() + 1, bare_root + "/") == 0;

  LOPAK_FUZZ_CHECK(mapped.inside == inside, detail);
  if (!mapped.inside) {
    // An outside target is reported as joined, with its ".." left in: "../x" under "/srv/lopak"
    // gives "/srv/lopak/../x" and the directory "/srv/lopak/..".
    LOPAK_FUZZ_CHECK(mapped.target == joined, detail);
    LOPAK_FUZZ_CHECK(mapped.directory == ReferenceDirectoryOf(joined),
                     detail + ", directory " + mapped.directory);
    // Only a ".." can climb out of the root.
    bool climbs = false;
    for (std::string_view segment : SegmentsOf(relative)) climbs = climbs || segment == "..";
    LOPAK_FUZZ_CHECK(climbs, detail);
    return;
  }
  LOPAK_FUZZ_CHECK(mapped.target == normalised, detail);
  CheckNormalised(mapped.target, joined);
  LOPAK_FUZZ_CHECK(mapped.target == bare_root ||
                       mapped.target.compare(0, bare_root.size() + 1, bare_root + "/") == 0,
                   detail);
  // Segment by segment, the root is where the target begins.
  std::vector<std::string_view> root_segments = SegmentsOf(bare_root);
  std::vector<std::string_view> target_segments = SegmentsOf(mapped.target);
  // Has to come before the loop, which indexes the target by the root's positions.
  LOPAK_FUZZ_CHECK(target_segments.size() >= root_segments.size(), detail);
  for (std::size_t i = 0; i < root_segments.size(); ++i) {
    LOPAK_FUZZ_CHECK(root_segments[i] == target_segments[i] || root == "/", detail);
  }
  LOPAK_FUZZ_CHECK(mapped.directory == ReferenceDirectoryOf(mapped.target),
                   detail + ", directory " + mapped.directory);
  LOPAK_FUZZ_CHECK(!Contains(mapped.directory, "//"), detail + ", directory " + mapped.directory);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // Only the first line feed separates; later ones belong to the path. Without one, npos makes the
  // substr below take the whole input.
  std::size_t line_feed = input.find('\n');
  std::string_view root = input.substr(0, line_feed);
  std::string_view decoded_path =
      line_feed == std::string_view::npos ? std::string_view() : input.substr(line_feed + 1);

  CheckNormalize(root);
  CheckNormalize(decoded_path);

  // One directory ends in "/" and the other does not, so both ways of joining a relative root are
  // reached.
  for (std::string_view cwd : {std::string_view("/"), std::string_view("/srv/lopak")}) {
    std::string absolute;
    try {
      absolute = lopak::MakeRootAbsolute(root, cwd);
    } catch (const lopak::SettingsError& e) {
      LOPAK_FUZZ_CHECK(root.find('\0') != std::string_view::npos,
                       std::string(root) + ": refused with " + e.what());
      LOPAK_FUZZ_CHECK(std::string_view(e.what()) == "Null character in path.", e.what());
      // A refused root leaves nothing to map, but the other directory must still be tried.
      continue;
    }
    LOPAK_FUZZ_CHECK(root.find('\0') == std::string_view::npos,
                     std::string(root) + ": a null character was accepted");
    // An absolute root ignores the working directory. An empty one becomes the directory with a
    // "/" after it, as in "/srv/lopak/".
    std::string joined = !root.empty() && root.front() == '/'
                             ? std::string(root)
                             : std::string(cwd) + (cwd.back() == '/' ? "" : "/") + std::string(root);
    LOPAK_FUZZ_CHECK(absolute == ReferenceNormalize(joined),
                     std::string(root) + " in " + std::string(cwd) + " -> " + absolute);
    CheckNormalised(absolute, joined);
    CheckMapping(absolute, decoded_path);
  }
  return 0;
}
