#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/http_context.hpp"
#include "server/errors.hpp"
#include "server/lopak_to.hpp"

namespace lopak {
namespace {

constexpr std::string_view kHtmlHead =
    "<html><head><title>Index of /docs/</title><style>table{border-collapse:collapse}table td,"
    "table th{padding:3px 10px;white-space:nowrap;border:1px #ddd solid}table td{text-align:"
    "right}table td:first-child{text-align:left}a{color:#1ba1e2;text-decoration:none}a:hover{"
    "color:#13709e;text-decoration:underline}</style></head><body><h1>Index of /docs/</h1>"
    "<table><tr><th>Name</th><th>Size</th><th>Last Modified</th></tr>"
    "<tr><td colspan=\"3\"><a href=\"../\">../</a></td>";
constexpr std::string_view kHtmlTail = "</table></body></html>";
constexpr std::string_view kMozilla = "Mozilla/5.0 (X11; Linux x86_64)";

// 2024-05-01 10:00:00 and 2024-05-02 11:30:05 UTC.
constexpr std::int64_t kFolderTime = 1714557600;
constexpr std::int64_t kFileTime = 1714649405;
constexpr std::int64_t kFileTimeEpoch = -11644473600;

// The expected time text, made with the C library's own formatter.
std::string LocalTimeText(std::int64_t seconds) {
  time_t time = static_cast<time_t>(seconds);
  struct tm local;
  localtime_r(&time, &local);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

http::HttpRequest MakeRequest(std::optional<std::string_view> user_agent,
                              std::string local_path = "/docs/") {
  http::HttpRequest::Fields fields;
  fields.method = "GET";
  fields.local_path = std::move(local_path);
  fields.url = "http://localhost:713" + fields.local_path;
  fields.path_and_query = fields.local_path;
  if (user_agent) fields.headers.emplace_back("User-Agent", std::string(*user_agent));
  return http::HttpRequest(std::move(fields));
}

// A fresh folder per test; files are sparse, so large sizes cost no disk.
class ListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lopak-listing-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string PathOf(std::string_view name) const { return folder_ + "/" + std::string(name); }

  void MakeFile(std::string_view name, off_t length, std::int64_t time = kFileTime) {
    int fd = open(PathOf(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << name;
    ASSERT_EQ(ftruncate(fd, length), 0);
    close(fd);
    SetTime(name, time);
  }

  void MakeFolder(std::string_view name, std::int64_t time = kFolderTime) {
    ASSERT_EQ(mkdir(PathOf(name).c_str(), 0755), 0) << name;
    SetTime(name, time);
  }

  void SetTime(std::string_view name, std::int64_t seconds) {
    struct timespec times[2] = {{static_cast<time_t>(seconds), 0},
                                {static_cast<time_t>(seconds), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, PathOf(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  std::string List(std::optional<std::string_view> user_agent,
                   std::string local_path = "/docs/") const {
    return LopakTo::GenerateDirectoryListingHtml(folder_, MakeRequest(user_agent, local_path));
  }

  std::string folder_;
};

std::string PlainFileLine(std::string_view size, std::string_view name,
                          std::int64_t time = kFileTime) {
  return LocalTimeText(time) + "  " + std::string(10 - size.size(), ' ') + std::string(size) +
         "  " + std::string(name) + "\n";
}

std::string HtmlFileRow(std::string_view href, std::string_view text, std::string_view size,
                        std::int64_t time = kFileTime) {
  return "<tr><td><a href=\"" + std::string(href) + "\">" + std::string(text) + "</a></td><td>" +
         std::string(size) + "</td><td>" + LocalTimeText(time) + "</td></tr>";
}

std::string HtmlFolderRow(std::string_view href, std::string_view text,
                          std::int64_t time = kFolderTime) {
  return "<tr><td><a href=\"" + std::string(href) + "/\">" + std::string(text) +
         "/</a></td><td>-</td><td>" + LocalTimeText(time) + "</td></tr>";
}

TEST_F(ListingTest, FolderAndFileGiveByteExactPlainTextAndHtml) {
  MakeFolder("img");
  MakeFile("a.txt", 1536);

  EXPECT_EQ(List("curl/8.4.0"), "\r\n\r\nIndex of /docs/\n" + LocalTimeText(kFolderTime) +
                                    "           -  img/\n" + LocalTimeText(kFileTime) +
                                    "        1.5K  a.txt\n");
  EXPECT_EQ(List(kMozilla), std::string(kHtmlHead) + HtmlFolderRow("img", "img") +
                                HtmlFileRow("a.txt", "a.txt", "1.5K") + std::string(kHtmlTail));
}

TEST_F(ListingTest, EmptyFolderGivesHeadingOnly) {
  EXPECT_EQ(List(std::nullopt), "\r\n\r\nIndex of /docs/\n");
  EXPECT_EQ(List(kMozilla), std::string(kHtmlHead) + std::string(kHtmlTail));
}

TEST_F(ListingTest, HeadingShowsThePathAsRequested) {
  MakeFolder("img");
  for (std::string path : {"/", "/docs", "/docs/"}) {
    SCOPED_TRACE(path);
    std::string rows = "\n" + LocalTimeText(kFolderTime) + "           -  img/\n";
    EXPECT_EQ(List("curl/8.4.0", path), "\r\n\r\nIndex of " + path + rows);
    std::string html = List(kMozilla, path);
    EXPECT_NE(html.find("<title>Index of " + path + "</title>"), std::string::npos);
    EXPECT_NE(html.find("<h1>Index of " + path + "</h1>"), std::string::npos);
    // The parent row stands also in the root's listing.
    EXPECT_NE(html.find("<a href=\"../\">../</a></td><tr><td><a href=\"img/\">"),
              std::string::npos);
  }
}

TEST_F(ListingTest, UserAgentChoosesTheForm) {
  struct Case {
    std::optional<std::string_view> user_agent;
    bool plain;
  };
  const Case cases[] = {
      {"curl/8.4.0", true},
      {"WindowsPowerShell/5.1", true},
      {"Mozilla/5.0 (curl/8.4.0)", false},
      {"Curl/8.4", false},
      {"windowspowershell/5.1", false},
      {"curl", false},
      {std::nullopt, true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_agent ? std::string(*c.user_agent) : "(missing)");
    std::string listing = List(c.user_agent);
    if (c.plain) {
      EXPECT_EQ(listing, "\r\n\r\nIndex of /docs/\n");
    } else {
      EXPECT_EQ(listing.rfind("<html><head><title>Index of /docs/</title>", 0), 0u);
    }
  }
}

TEST_F(ListingTest, SizeColumnShowsOneLetterUnitsRightAligned) {
  struct Case {
    off_t length;
    std::string_view size;
  };
  const Case cases[] = {
      {0, "0"},
      {1023, "1023"},
      {1024, "1K"},
      {1536, "1.5K"},
      {1048570, "1023.99K"},
      {1048575, "1M"},
      {1234567, "1.18M"},
      {static_cast<off_t>(5) << 40, "5T"},
  };
  for (const Case& c : cases) MakeFile("s" + std::to_string(c.length), c.length);

  std::string plain = List("curl/8.4.0");
  std::string html = List(kMozilla);
  for (const Case& c : cases) {
    std::string name = "s" + std::to_string(c.length);
    SCOPED_TRACE(name);
    EXPECT_NE(plain.find("\n" + PlainFileLine(c.size, name)), std::string::npos) << plain;
    EXPECT_NE(html.find(HtmlFileRow(name, name, c.size)), std::string::npos);
  }
}

TEST_F(ListingTest, FoldersComeBeforeFilesInBothForms) {
  MakeFile("a.txt", 1);
  MakeFolder("zz");
  MakeFile("b.txt", 2);
  MakeFolder("yy");

  std::string plain = List("curl/8.4.0");
  std::string html = List(kMozilla);
  std::size_t last_folder_line = std::max(plain.find("  zz/\n"), plain.find("  yy/\n"));
  std::size_t first_file_line = std::min(plain.find("  a.txt\n"), plain.find("  b.txt\n"));
  ASSERT_NE(last_folder_line, std::string::npos);
  EXPECT_LT(last_folder_line, first_file_line);
  std::size_t last_folder_row =
      std::max(html.find(HtmlFolderRow("zz", "zz")), html.find(HtmlFolderRow("yy", "yy")));
  std::size_t first_file_row = std::min(html.find(HtmlFileRow("a.txt", "a.txt", "1")),
                                        html.find(HtmlFileRow("b.txt", "b.txt", "2")));
  ASSERT_NE(last_folder_row, std::string::npos);
  EXPECT_LT(last_folder_row, first_file_row);
}

TEST_F(ListingTest, RowsFollowTheDirectoryOrderUnsorted) {
  for (std::string name : {"m", "c", "x", "a", "q", "b", "z", "k"}) MakeFile(name + ".txt", 1);
  // What the directory itself returns, read independently of the listing.
  std::string expected = "\r\n\r\nIndex of /docs/\n";
  DIR* dir = opendir(folder_.c_str());
  ASSERT_NE(dir, nullptr);
  while (dirent* record = readdir(dir)) {
    std::string_view name = record->d_name;
    if (name != "." && name != "..") expected += PlainFileLine("1", name);
  }
  closedir(dir);
  EXPECT_EQ(List("curl/8.4.0"), expected);
}

TEST_F(ListingTest, HtmlEncodesNamesAndPathButNotPlainText) {
  MakeFile("a<b&c\"d'.txt", 3);
  MakeFolder("x>y");
  MakeFile("\xC3\xA9t\xC3\xA9.txt", 4);                 // été: Latin-1 range, numeric references
  MakeFile("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", 5);  // файл: stays as it is

  std::string path = "/p<&\">\xC3\xA9/";
  std::string html = List(kMozilla, path);
  std::string encoded_path = "/p&lt;&amp;&quot;&gt;&#233;/";
  EXPECT_NE(html.find("<title>Index of " + encoded_path + "</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>Index of " + encoded_path + "</h1>"), std::string::npos);
  EXPECT_NE(
      html.find(HtmlFileRow("a&lt;b&amp;c&quot;d&#39;.txt", "a&lt;b&amp;c&quot;d&#39;.txt", "3")),
      std::string::npos);
  EXPECT_NE(html.find(HtmlFolderRow("x&gt;y", "x&gt;y")), std::string::npos);
  EXPECT_NE(html.find(HtmlFileRow("&#233;t&#233;.txt", "&#233;t&#233;.txt", "4")),
            std::string::npos);
  EXPECT_NE(html.find(HtmlFileRow("\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt",
                                  "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt", "5")),
            std::string::npos);

  std::string plain = List("curl/8.4.0", path);
  EXPECT_EQ(plain.rfind("\r\n\r\nIndex of " + path + "\n", 0), 0u);
  EXPECT_NE(plain.find(PlainFileLine("3", "a<b&c\"d'.txt")), std::string::npos);
  EXPECT_NE(plain.find("  x>y/\n"), std::string::npos);
  EXPECT_NE(plain.find(PlainFileLine("4", "\xC3\xA9t\xC3\xA9.txt")), std::string::npos);
  EXPECT_NE(plain.find(PlainFileLine("5", "\xD1\x84\xD0\xB0\xD0\xB9\xD0\xBB.txt")),
            std::string::npos);
}

// Link targets that a browser would otherwise resolve to another URL: only the href is escaped.
TEST_F(ListingTest, LinkTargetsEscapeWhatBrowsersWouldMisread) {
  struct Case {
    std::string_view name;
    std::string_view href;
    std::string_view link_text;
    std::string_view plain_name;
  };
  const Case cases[] = {
      {"100%.txt", "100%25.txt", "100%.txt", "100%.txt"},
      {"a#b.txt", "a%23b.txt", "a#b.txt", "a#b.txt"},
      {"what?.txt", "what%3F.txt", "what?.txt", "what?.txt"},
      {"a:b.txt", "a%3Ab.txt", "a:b.txt", "a:b.txt"},
      {"a\\b.txt", "a%5Cb.txt", "a\\b.txt", "a\\b.txt"},
      {"tab\there.txt", "tab%09here.txt", "tab\there.txt", "tab\there.txt"},
      {"c1\xC2\x85.txt", "c1%C2%85.txt", "c1\xC2\x85.txt", "c1\xC2\x85.txt"},
      {"a\xFF.txt", "a%FF.txt", "a\xEF\xBF\xBD.txt", "a\xEF\xBF\xBD.txt"},
      {"%&#.txt", "%25&amp;%23.txt", "%&amp;#.txt", "%&#.txt"},
      {"blank name.txt", "blank name.txt", "blank name.txt", "blank name.txt"},
      {" lead.txt", "%20lead.txt", " lead.txt", " lead.txt"},
      {"trail.txt ", "trail.txt%20", "trail.txt ", "trail.txt "},
  };
  for (const Case& c : cases) MakeFile(c.name, 7);
  MakeFolder("q?dir");

  std::string html = List(kMozilla);
  std::string plain = List("curl/8.4.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_NE(html.find(HtmlFileRow(c.href, c.link_text, "7")), std::string::npos);
    EXPECT_NE(plain.find(PlainFileLine("7", c.plain_name)), std::string::npos);
  }
  EXPECT_NE(html.find(HtmlFolderRow("q%3Fdir", "q?dir")), std::string::npos);
  EXPECT_NE(plain.find("  q?dir/\n"), std::string::npos);
}

TEST_F(ListingTest, SymbolicLinksCountAsTheirTargets) {
  MakeFolder("real");
  MakeFile("data.bin", 2048);
  ASSERT_EQ(symlink("real", PathOf("to-folder").c_str()), 0);
  ASSERT_EQ(symlink("data.bin", PathOf("to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", PathOf("dangling").c_str()), 0);

  std::string plain = List("curl/8.4.0");
  // The link's own time does not show: the target's does.
  EXPECT_NE(plain.find(LocalTimeText(kFolderTime) + "           -  to-folder/\n"),
            std::string::npos);
  EXPECT_NE(plain.find(PlainFileLine("2K", "to-file")), std::string::npos);
  // A link to nothing is listed, not fatal: an empty file with the epoch time.
  EXPECT_NE(plain.find(PlainFileLine("0", "dangling", kFileTimeEpoch)), std::string::npos);
}

TEST_F(ListingTest, HiddenEntriesAreListedButDotEntriesAreNot) {
  MakeFile(".hidden", 1);
  std::string plain = List("curl/8.4.0");
  EXPECT_EQ(plain, "\r\n\r\nIndex of /docs/\n" + PlainFileLine("1", ".hidden"));
}

TEST_F(ListingTest, MissingFolderFailsWithTheSystemMessage) {
  std::string missing = folder_ + "/gone";
  try {
    LopakTo::GenerateDirectoryListingHtml(missing, MakeRequest("curl/8.4.0"));
    FAIL() << "no error";
  } catch (const IoError& error) {
    EXPECT_STREQ(error.what(), "No such file or directory");
  }
}

TEST_F(ListingTest, UnreadableFolderFailsWithAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  MakeFolder("locked");
  ASSERT_EQ(chmod(PathOf("locked").c_str(), 0), 0);
  try {
    LopakTo::GenerateDirectoryListingHtml(PathOf("locked"), MakeRequest("curl/8.4.0"));
    FAIL() << "no error";
  } catch (const AccessDeniedError& error) {
    EXPECT_EQ(std::string(error.what()),
              "Access to the path '" + PathOf("locked") + "' is denied.");
  }
  chmod(PathOf("locked").c_str(), 0755);
}

}  // namespace
}  // namespace lopak
