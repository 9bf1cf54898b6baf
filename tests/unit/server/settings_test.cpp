#include "server/settings.hpp"

#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "http/http_listener.hpp"
#include "server/errors.hpp"
#include "server/lopak_to.hpp"
#include "text/text_encoding.hpp"

namespace lopak {
namespace {

using HeaderTable = std::vector<std::pair<std::string, std::string>>;

std::string WorkingDirectory() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

std::unique_ptr<LopakTo> Initialised(const LopakTo::LopakModel& model) {
  auto server = std::make_unique<LopakTo>();
  server->Init(model);
  return server;
}

TEST(WhiteSpaceTest, BlankAndTrimUseTheWholeSet) {
  struct Case {
    std::string_view text;
    bool blank;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {"", true, ""},
      {" \t\n\v\f\r", true, ""},
      {"\xC2\x85\xC2\xA0", true, ""},                  // next line, no-break space
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", true, ""},  // ogham, en quad, hair space
      {"\xE2\x80\xA8\xE2\x80\xA9", true, ""},          // line and paragraph separators
      {"\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80", true, ""},  // narrow nbsp, math space, ideographic
      {" a b ", false, "a b"},
      {"\xE3\x80\x80x\xC2\xA0", false, "x"},
      // Zero-width space and the byte-order mark are no white space.
      {"\xE2\x80\x8B", false, "\xE2\x80\x8B"},
      {"\xEF\xBB\xBF", false, "\xEF\xBB\xBF"},
      // A lone continuation byte of U+00A0 is not U+00A0.
      {"\xA0", false, "\xA0"},
      {" \xC2 ", false, "\xC2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(IsBlank(c.text), c.blank);
    EXPECT_EQ(IsBlank(std::optional<std::string>(std::string(c.text))), c.blank);
    EXPECT_EQ(TrimWhiteSpace(c.text), c.trimmed);
  }
  EXPECT_TRUE(IsBlank(std::optional<std::string>()));
}

TEST(MakeRootAbsoluteTest, JoinsAndNormalisesByTextAlone) {
  struct Case {
    std::string_view root;
    std::string_view cwd;
    std::string_view absolute;
  };
  const Case cases[] = {
      {".", "/home/op", "/home/op"},
      {"data/", "/home/op", "/home/op/data/"},
      {"data", "/home/op/", "/home/op/data"},
      {".", "/", "/"},
      {"/srv//data/../www", "/home/op", "/srv/www"},
      {"/srv/data/", "/home/op", "/srv/data/"},
      {"/srv/data/.", "/home/op", "/srv/data"},
      {"/srv/data/./", "/home/op", "/srv/data/"},
      {"/srv/data/..", "/home/op", "/srv"},
      {"../../../..", "/home/op", "/"},
      {"/..", "/home/op", "/"},
      {"//", "/home/op", "/"},
      {"~/x", "/home/op", "/home/op/~/x"},
      {"a\\..\\b", "/home/op", "/home/op/a\\..\\b"},
      {"/does/not/exist", "/home/op", "/does/not/exist"},
      {"...", "/home/op", "/home/op/..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.root) + " in " + std::string(c.cwd));
    EXPECT_EQ(MakeRootAbsolute(c.root, c.cwd), c.absolute);
  }
}

TEST(MakeRootAbsoluteTest, RefusesNullCharacter) {
  for (std::string root : {std::string("a\0b", 3), std::string("/srv/\0", 6)}) {
    try {
      MakeRootAbsolute(root, "/home/op");
      ADD_FAILURE() << "accepted a root with U+0000";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "Null character in path.");
    }
  }
}

TEST(JoinPathTest, AddsOneSlashUnlessNameIsAbsolute) {
  EXPECT_EQ(JoinPath("/srv", "index.html"), "/srv/index.html");
  EXPECT_EQ(JoinPath("/srv/", "index.html"), "/srv/index.html");
  EXPECT_EQ(JoinPath("/srv/", "/etc/passwd"), "/etc/passwd");
  EXPECT_EQ(JoinPath("/srv", "a/b"), "/srv/a/b");
}

TEST(BuildExtraHeaderTableTest, CutsItemsNamesAndValues) {
  struct Case {
    std::string_view text;
    HeaderTable table;
  };
  const Case cases[] = {
      {"access-control-allow-origin:*||x-server:Kavup||x-version:1.0.0",
       {{"access-control-allow-origin", "*"}, {"x-server", "Kavup"}, {"x-version", "1.0.0"}}},
      {"x-a:1||x-b:2", {{"x-a", "1"}, {"x-b", "2"}}},
      {"a:b:c", {{"a", "b"}}},
      {":x", {{"", "x"}}},
      {"a:", {{"a", ""}}},
      {" a : b ", {{" a ", " b "}}},
      {"x-time:12:30", {{"x-time", "12"}}},
      {"X-A:1||x-a:2", {{"X-A", "1"}, {"x-a", "2"}}},
      {"a:1||||b:2", {{"a", "1"}, {"b", "2"}}},
      {"||a:1||", {{"a", "1"}}},
      {"a:b|||c:d", {{"a", "b"}, {"|c", "d"}}},
      {"a:b||no-colon||c:d", {{"a", "b"}, {"c", "d"}}},
      {" ", {}},
      {"no colon at all", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(BuildExtraHeaderTable(c.text), c.table);
  }
}

TEST(BuildExtraHeaderTableTest, RefusesNameGivenTwice) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"x-a:1||x-a:2", "An item with the same key has already been added. Key: x-a"},
      {"a:1||b:2||b:3||a:4", "An item with the same key has already been added. Key: b"},
      {":1||:2", "An item with the same key has already been added. Key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    try {
      BuildExtraHeaderTable(c.text);
      ADD_FAILURE() << "accepted a duplicate name";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string_view(e.what()), c.message);
    }
  }
}

TEST(LopakToInitTest, AbsentRecordGivesDefaults) {
  auto server = Initialised({});
  EXPECT_EQ(server->UrlPrefix(), "http://*:713/");
  EXPECT_EQ(server->Root(), NormalizePathText(WorkingDirectory()));
  EXPECT_EQ(server->IndexFileName(), "index.html");
  EXPECT_EQ(server->Suffix(), ".html");
  EXPECT_EQ(server->CharsetName(), "utf-8");
  EXPECT_EQ(&server->Encoding(), &text::Utf8Encoding());
  EXPECT_EQ(server->NotFoundPageName(), "404.html");
  EXPECT_EQ(server->ReadOnlyText(), "false");
  EXPECT_FALSE(server->IsReadOnly());
  EXPECT_EQ(server->AuthText(), std::nullopt);
  EXPECT_EQ(server->ExtraHeaderText(), "access-control-allow-origin:*||x-server:Kavup||x-version:" +
                                           std::string(kVersionText));
  EXPECT_EQ(server->ExtraHeaders(), (HeaderTable{{"access-control-allow-origin", "*"},
                                                 {"x-server", "Kavup"},
                                                 {"x-version", std::string(kVersionText)}}));
  ASSERT_NE(server->Listener(), nullptr);
  EXPECT_EQ(server->Listener()->Prefixes(), std::vector<std::string>{"http://*:713/"});
}

TEST(LopakToInitTest, ConstructorShowsDefaultsBeforeInit) {
  LopakTo server;
  EXPECT_EQ(server.Listener(), nullptr);
  EXPECT_EQ(server.Root(), WorkingDirectory());
  EXPECT_EQ(server.UrlPrefix(), "http://*:713/");
  EXPECT_TRUE(server.ExtraHeaders().empty());
}

TEST(LopakToInitTest, BlankTextsKeepDefaultsButAuthIsTakenAsGiven) {
  const std::string blank = " \t\xE3\x80\x80";
  LopakTo::LopakModel model{blank, blank, blank, blank, blank, blank, blank, "   ", "  "};
  auto server = Initialised(model);
  EXPECT_EQ(server->UrlPrefix(), "http://*:713/");
  EXPECT_EQ(server->Root(), NormalizePathText(WorkingDirectory()));
  EXPECT_EQ(server->IndexFileName(), "index.html");
  EXPECT_EQ(server->Suffix(), ".html");
  EXPECT_EQ(server->CharsetName(), "utf-8");
  EXPECT_EQ(server->NotFoundPageName(), "404.html");
  EXPECT_EQ(server->ReadOnlyText(), "false");
  // A blank auth text is stored with its blanks; a blank header text replaces the default.
  EXPECT_EQ(server->AuthText(), "   ");
  EXPECT_EQ(server->ExtraHeaderText(), "  ");
  EXPECT_TRUE(server->ExtraHeaders().empty());
}

TEST(LopakToInitTest, PresentTextsAreStoredUnchanged) {
  LopakTo::LopakModel model{"http://+:8080/",  "srv/../www/", " home.htm", ".HTM ",
                            "Utf-8",           "Missing.html", "TRUE",     "user:pw",
                            "x-a:1||x-b: 2 "};
  auto server = Initialised(model);
  EXPECT_EQ(server->UrlPrefix(), "http://+:8080/");
  EXPECT_EQ(server->Root(), NormalizePathText(WorkingDirectory()) + "/www/");
  EXPECT_EQ(server->IndexFileName(), " home.htm");
  EXPECT_EQ(server->Suffix(), ".HTM ");
  EXPECT_EQ(server->CharsetName(), "Utf-8");
  EXPECT_EQ(server->NotFoundPageName(), "Missing.html");
  EXPECT_EQ(server->ReadOnlyText(), "TRUE");
  EXPECT_EQ(server->AuthText(), "user:pw");
  EXPECT_EQ(server->ExtraHeaders(), (HeaderTable{{"x-a", "1"}, {"x-b", " 2 "}}));
}

TEST(LopakToInitTest, EmptyAuthAndEmptyHeaderText) {
  auto server = Initialised({.auth = "", .headers = ""});
  EXPECT_EQ(server->AuthText(), "");
  EXPECT_EQ(server->ExtraHeaders().size(), 3u);
}

TEST(LopakToInitTest, CharsetNameSelectsEncodingAndIsKeptAsWritten) {
  struct Case {
    std::string_view name;
    std::string_view encoded_e_acute;
  };
  const Case cases[] = {
      {"UTF-8", "\xC3\xA9"},
      {"Latin1", "\xE9"},
      {"ISO-8859-1", "\xE9"},
      {"utf-16BE", std::string_view("\x00\xE9", 2)},
      {"us-ascii", "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto server = Initialised({.charset = std::string(c.name)});
    EXPECT_EQ(server->CharsetName(), c.name);
    EXPECT_EQ(server->Encoding().Encode("\xC3\xA9"), c.encoded_e_acute);
  }
}

TEST(LopakToInitTest, RefusedCharsetStopsInitAfterEarlierSteps) {
  struct Case {
    std::string_view name;
    bool utf7;
  };
  const Case cases[] = {{" utf-8", false}, {"windows-1252", false}, {"utf-7", true},
                        {"X-Unicode-2-0-UTF-7", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    LopakTo server;
    LopakTo::LopakModel model{.urls = "http://+:1/", .root = "/srv", .charset = std::string(c.name),
                              .readonly = "true", .headers = "x-a:1"};
    if (c.utf7) {
      EXPECT_THROW(server.Init(model), text::Utf7DisabledError);
    } else {
      try {
        server.Init(model);
        ADD_FAILURE() << "accepted the charset";
      } catch (const text::UnsupportedEncodingError& e) {
        EXPECT_NE(std::string_view(e.what()).find(c.name), std::string_view::npos) << e.what();
      }
    }
    // Steps before the charset took effect; the later ones did not.
    EXPECT_EQ(server.UrlPrefix(), "http://+:1/");
    EXPECT_EQ(server.Root(), "/srv");
    EXPECT_EQ(server.ReadOnlyText(), "false");
    EXPECT_TRUE(server.ExtraHeaders().empty());
  }
}

TEST(LopakToInitTest, RefusesPrefixesInTheirOrder) {
  const std::string scheme =
      "Only Uri prefixes starting with 'http://' or 'https://' are supported.";
  const std::string host = "Only Uri prefixes with a valid hostname are supported.";
  const std::string slash = "Only Uri prefixes ending in '/' are allowed.";
  struct Case {
    std::string_view prefix;
    const std::string* message;
  };
  const Case cases[] = {
      {"*:713/", &scheme},      {"*:713", &scheme},           {"ftp://*:713/", &scheme},
      {"http://:713/", &host},  {"http://:713", &host},       {"http:///", &host},
      {"http://*:713", &slash}, {"http://*:713/x", &slash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix));
    LopakTo server;
    try {
      server.Init({.urls = std::string(c.prefix), .root = "/srv"});
      ADD_FAILURE() << "accepted the prefix";
    } catch (const http::ListenerError& e) {
      EXPECT_EQ(e.what(), *c.message);
    }
    // The root comes after the prefix: it was not applied.
    EXPECT_EQ(server.Root(), WorkingDirectory());
  }
}

TEST(LopakToInitTest, AcceptsPrefixFormsWhosePortIsCheckedLater) {
  for (std::string prefix : {"HTTP://*:713/", "https://*:713/", "http://*:port/", "http://[::1]:1/",
                             "http://*:713/,http://+:1/"}) {
    SCOPED_TRACE(prefix);
    auto server = Initialised({.urls = prefix});
    EXPECT_EQ(server->Listener()->Prefixes(), std::vector<std::string>{prefix});
  }
}

TEST(LopakToInitTest, RefusesRootWithNullAndDuplicateHeader) {
  {
    LopakTo server;
    try {
      server.Init({.root = std::string("/srv\0x", 6)});
      ADD_FAILURE() << "accepted U+0000";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "Null character in path.");
    }
  }
  {
    LopakTo server;
    try {
      server.Init({.readonly = "true", .headers = "x-a:1||x-a:2"});
      ADD_FAILURE() << "accepted a duplicate header";
    } catch (const SettingsError& e) {
      EXPECT_STREQ(e.what(), "An item with the same key has already been added. Key: x-a");
    }
    EXPECT_EQ(server.ReadOnlyText(), "true");
  }
}

TEST(LopakToInitTest, ReadOnlyOnlyForTrueInAnyCase) {
  struct Case {
    std::string_view text;
    bool read_only;
  };
  const Case cases[] = {{"true", true},   {"TRUE", true},   {"True", true},   {"tRuE", true},
                        {"false", false}, {"yes", false},   {"1", false},     {" true", false},
                        {"true ", false}, {"truee", false}, {"tru", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    auto server = Initialised({.readonly = std::string(c.text)});
    EXPECT_EQ(server->IsReadOnly(), c.read_only);
    EXPECT_EQ(server->ReadOnlyText(), c.text);
  }
}

}  // namespace
}  // namespace lopak
