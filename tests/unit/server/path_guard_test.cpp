#include "server/path_guard.hpp"

#include <gtest/gtest.h>

namespace lopak {
namespace {

TEST(MapTargetPathTest, MapsInsideAndRefusesOutside) {
  struct Case {
    const char* root;
    const char* path;
    bool inside;
    const char* target;
    const char* directory;
  };
  const Case cases[] = {
      {"/srv/share", "/", true, "/srv/share", "/srv"},
      {"/srv/share", "//a.txt", true, "/srv/share/a.txt", "/srv/share"},
      {"/srv/share/", "/a.txt", true, "/srv/share/a.txt", "/srv/share"},
      {"/srv/share", "/sub/", true, "/srv/share/sub/", "/srv/share/sub"},
      {"/srv/share", "/sub/./", true, "/srv/share/sub/", "/srv/share/sub"},
      {"/srv/share", "/sub/.", true, "/srv/share/sub", "/srv/share"},
      {"/srv/share", "/sub/../a.txt", true, "/srv/share/a.txt", "/srv/share"},
      {"/srv/share", "/sub//x//y.txt", true, "/srv/share/sub/x/y.txt", "/srv/share/sub/x"},
      // Outside: the refusal names the directory before normalisation.
      {"/srv/share", "/..", false, "/srv/share/..", "/srv/share"},
      {"/srv/share", "/../x.txt", false, "/srv/share/../x.txt", "/srv/share/.."},
      {"/srv/share", "/../share2/x.txt", false, "/srv/share/../share2/x.txt",
       "/srv/share/../share2"},
      {"/srv/share", "/a/../../b//c", false, "/srv/share/a/../../b//c", "/srv/share/a/../../b"},
      // A sibling whose name begins with the root's name is not inside.
      {"/srv/share", "/../shared", false, "/srv/share/../shared", "/srv/share/.."},
      // Backslashes and literal "%2e" are ordinary characters.
      {"/srv/share", "/..\\x", true, "/srv/share/..\\x", "/srv/share"},
      {"/srv/share", "/%2e%2e/x", true, "/srv/share/%2e%2e/x", "/srv/share/%2e%2e"},
      {"/", "/../../etc", true, "/etc", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " + " + c.path);
    MappedTarget mapped = MapTargetPath(c.root, c.path);
    EXPECT_EQ(mapped.inside, c.inside);
    EXPECT_EQ(mapped.target, c.target);
    EXPECT_EQ(mapped.directory, c.directory);
  }
}

TEST(MapTargetPathTest, RootItselfWhenTheRelativePathIsEmpty) {
  MappedTarget mapped = MapTargetPath("/srv/share", "///");
  EXPECT_TRUE(mapped.inside);
  EXPECT_EQ(mapped.target, "/srv/share");
}

}  // namespace
}  // namespace lopak
