/*
 * Pins down the exact console texts: the start line, the banner line, the example URL and the
 * usage sections. The first three are built from plain values. The usage tests pass a settings
 * model through a server object's Init first, so they also cover what Init makes of the settings.
 * Line ends and spaces are part of the expected texts.
 */
#include "server/accept_loop.hpp"

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "server/lopak_to.hpp"

namespace lopak {
namespace {

using Sections = std::vector<std::string>;

TEST(BuildStartLineTest, WritesTheTimeWithFixedWidths) {
  std::tm early{};
  // std::tm counts years from 1900 and months from 0, so month 2 is printed as 03. The one-digit
  // values show the zero padding, and the second time has two digits in every field.
  early.tm_year = 2024 - 1900;
  early.tm_mon = 2;
  early.tm_mday = 5;
  early.tm_hour = 7;
  early.tm_min = 8;
  early.tm_sec = 9;
  EXPECT_EQ(BuildStartLine(early), "\r\nStarting Lopak 2024-03-05 07:08:09");
  std::tm late{};
  late.tm_year = 1999 - 1900;
  late.tm_mon = 11;
  late.tm_mday = 31;
  late.tm_hour = 23;
  late.tm_min = 59;
  late.tm_sec = 59;
  EXPECT_EQ(BuildStartLine(late), "\r\nStarting Lopak 1999-12-31 23:59:59");
}

// The user name is everything before the first ":", so "a:b:c" shows "a". Spaces around it are
// kept, and an empty name leaves two spaces in a row. Missing, empty or blank credentials count as
// anonymous, and the read-only text appears as it was written.
TEST(BuildBannerLineTest, ShowsPrefixesUserNameAndReadOnlyText) {
  struct Case {
    std::vector<std::string> prefixes;
    std::optional<std::string> auth;
    std::string_view read_only;
    std::string_view line;
  };
  const Case cases[] = {
      {{"http://*:713/"}, std::nullopt, "false",
       "Visit http://*:713/ , Auth anonymous , ReadOnly false\r\n"},
      {{"http://*:713/"}, "", "false", "Visit http://*:713/ , Auth anonymous , ReadOnly false\r\n"},
      {{"http://*:713/"}, "   ", "false",
       "Visit http://*:713/ , Auth anonymous , ReadOnly false\r\n"},
      // Never the password.
      {{"http://*:713/"}, "user:pw", "TRUE", "Visit http://*:713/ , Auth user , ReadOnly TRUE\r\n"},
      {{"http://*:713/"}, "user", "True", "Visit http://*:713/ , Auth user , ReadOnly True\r\n"},
      {{"http://*:713/"}, "a:b:c", "yes", "Visit http://*:713/ , Auth a , ReadOnly yes\r\n"},
      {{"http://*:713/"}, ":pw", "1", "Visit http://*:713/ , Auth  , ReadOnly 1\r\n"},
      {{"http://*:713/"}, " u :pw", "false", "Visit http://*:713/ , Auth  u  , ReadOnly false\r\n"},
      {{"http://a:1/", "http://b:2/"}, std::nullopt, "false",
       "Visit http://a:1/ http://b:2/ , Auth anonymous , ReadOnly false\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line));
    EXPECT_EQ(BuildBannerLine(c.prefixes, c.auth, c.read_only), c.line);
  }
}

// Every "*" is replaced, even one in the path, but "+" stays although it is a wildcard host too.
TEST(MakeExampleUrlTest, ReplacesEveryStarOnly) {
  EXPECT_EQ(MakeExampleUrl("http://*:713/"), "http://localhost:713/");
  EXPECT_EQ(MakeExampleUrl("http://*:1/*/"), "http://localhost:1/localhost/");
  EXPECT_EQ(MakeExampleUrl("http://+:8080/"), "http://+:8080/");
  EXPECT_EQ(MakeExampleUrl("http://127.0.0.1:80/"), "http://127.0.0.1:80/");
}

class UsageTextTest : public ::testing::Test {
 protected:
  // The model is taken by value so that a root can be filled in without touching the caller's
  // copy. Tests that name no root get "/srv/www", which their expected texts contain.
  Sections Usage(LopakTo::LopakModel model) {
    if (!model.root) model.root = "/srv/www";
    server_.Init(model);
    // The prefix is read only after Init, so the example URL follows the settings that Init left.
    return BuildUsageText(server_, MakeExampleUrl(server_.UrlPrefix()));
  }

  // GoogleTest creates a new fixture for each test, so no settings carry over from one test to the
  // next.
  LopakTo server_;
};

const char kDefaultHeaders[] =
    "access-control-allow-origin:*||x-server:Kavup||x-version:1.0.0";

TEST_F(UsageTextTest, DefaultsWriteAllFiveSections) {
  Sections expected = {
      std::string("----- Silent startup\r\n--urls http://*:713/ --root /srv/www --index index.html "
                  "--404 404.html --suffix .html --charset utf-8 --readonly false --auth user:pass "
                  "--headers ") +
          kDefaultHeaders + "\r\n",
      "----- List\r\ncurl http://localhost:713/\r\ncurl http://localhost:713/ -u user:pass\r\n"
      "(iwr http://localhost:713/).content\r\n",
      "----- Download\r\ncurl http://localhost:713/file.exe -O\r\n"
      "curl http://localhost:713//dir/?zip\r\n"
      "iwr http://localhost:713/file.exe -outfile file.exe\r\n",
      "----- Upload\r\ncurl http://localhost:713/ -T file.ext\r\n"
      "curl http://localhost:713/dir/rename.ext -T file.ext\r\n"
      "iwr http://localhost:713/dir/rename.ext -method put -infile file.ext\r\n",
      "----- Delete\r\ncurl http://localhost:713/file.ext -X delete\r\n"
      "iwr http://localhost:713/file.ext -method delete\r\n",
  };
  // With no settings given, the text shows the defaults, and "user:pass" stands as an example
  // where no credentials are set.
  EXPECT_EQ(Usage({}), expected);
}

TEST_F(UsageTextTest, ReadOnlyLeavesOutUploadAndDelete) {
  Sections usage = Usage({.readonly = "TRUE"});
  // ASSERT stops the test here when the count is wrong; the indexes below would otherwise reach
  // past the end.
  ASSERT_EQ(usage.size(), 3u);
  EXPECT_EQ(usage[0],
            std::string("----- Silent startup\r\n--urls http://*:713/ --root /srv/www --index "
                        "index.html --404 404.html --suffix .html --charset utf-8 --readonly TRUE "
                        "--auth user:pass --headers ") +
                kDefaultHeaders + "\r\n");
  EXPECT_TRUE(usage[2].starts_with("----- Download\r\n"));
}

// "yes" does not make the usage text read-only, so all five sections remain.
TEST_F(UsageTextTest, OtherReadOnlyTextsKeepUploadAndDelete) {
  Sections usage = Usage({.readonly = "yes"});
  ASSERT_EQ(usage.size(), 5u);
  EXPECT_TRUE(usage[3].starts_with("----- Upload\r\n"));
  EXPECT_TRUE(usage[4].starts_with("----- Delete\r\n"));
}

TEST_F(UsageTextTest, SilentStartupShowsSettingsAsInitLeftThem) {
  // Designated initializers must follow the order in which the model declares its members. The
  // values are chosen to show what changes and what does not: the root is reduced to "/srv/b/",
  // the charset keeps its capital letter, the header text keeps its odd spaces, and the real
  // password gives way to "pass".
  Sections usage = Usage({.urls = "http://+:8080/",
                          .root = "/srv//a/../b/",
                          .index = "home.htm",
                          .suffix = ".htm",
                          .charset = "Latin1",
                          .not_found = "missing.html",
                          .auth = "user:pw",
                          .headers = "x-a:1|| x-b : 2"});
  EXPECT_EQ(usage[0],
            "----- Silent startup\r\n--urls http://+:8080/ --root /srv/b/ --index home.htm "
            "--404 missing.html --suffix .htm --charset Latin1 --readonly false --auth user:pass "
            "--headers x-a:1|| x-b : 2\r\n");
  EXPECT_EQ(usage[1],
            "----- List\r\ncurl http://+:8080/\r\ncurl http://+:8080/ -u user:pass\r\n"
            "(iwr http://+:8080/).content\r\n");
}

// The commands use the example URL with both stars replaced, while the startup line keeps the
// stars, since it repeats the setting itself.
TEST_F(UsageTextTest, ExampleUrlWithStarsInTwoPlaces) {
  Sections usage = Usage({.urls = "http://*:1/*/"});
  EXPECT_EQ(usage[2],
            "----- Download\r\ncurl http://localhost:1/localhost/file.exe -O\r\n"
            "curl http://localhost:1/localhost//dir/?zip\r\n"
            "iwr http://localhost:1/localhost/file.exe -outfile file.exe\r\n");
  EXPECT_TRUE(usage[0].starts_with("----- Silent startup\r\n--urls http://*:1/*/ --root "));
}

}  // namespace
}  // namespace lopak
