#include "server/content_types.hpp"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "server/lopak_to.hpp"

namespace lopak {
namespace {

struct TypeCase {
  std::string_view extension;
  std::optional<std::string_view> content_type;
};

void ExpectTypes(std::initializer_list<TypeCase> cases) {
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.extension));
    EXPECT_EQ(LopakTo::LookUpContentType(c.extension), c.content_type);
  }
}

TEST(LookUpContentTypeTest, IgnoresAsciiLetterCase) {
  ExpectTypes({
      {".html", "text/html"},
      {".HTML", "text/html"},
      {".Html", "text/html"},
      {".htm", "text/html"},
      // Keys stored with capitals are found in any case.
      {".aac", "audio/aac"},
      {".AAC", "audio/aac"},
      {".adts", "audio/aac"},
      {".adt", "audio/vnd.dlna.adts"},
      {".ivf", "video/x-ivf"},
      {".addin", "text/xml"},
      {".DTSCONFIG", "text/xml"},
      {".ssisdeploymentmanifest", "text/xml"},
      {".xoml", "text/plain"},
      {".XRM-MS", "text/xml"},
      {".JPG", "image/jpeg"},
  });
}

TEST(LookUpContentTypeTest, ValuesAreExactlyTheTableOnes) {
  ExpectTypes({
      {".ts", "video/vnd.dlna.mpeg-tts"},
      {".rpm", "audio/x-pn-realaudio-plugin"},
      {".xml", "text/xml"},
      {".config", "application/xml"},
      {".woff", "application/font-woff"},
      {".woff2", "application/font-woff2"},
      {".otf", "application/font-sfnt"},
      {".gz", "application/x-gzip"},
      {".mp4", "video/mp4"},
      {".c", "text/plain"},
      {".323", "text/h323"},
      {".7z", "application/x-7z-compressed"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".js", "application/javascript"},
      {".geojson", "application/geo+json"},
      {".zip", "application/zip"},
  });
}

TEST(LookUpContentTypeTest, UnlistedTextsMatchNothing) {
  ExpectTypes({
      {"", std::nullopt},
      {".", std::nullopt},
      {".exe", std::nullopt},
      {".tar", std::nullopt},
      {".docx", std::nullopt},
      {".md", std::nullopt},
      {".yaml", std::nullopt},
      {"html", std::nullopt},
      {".html ", std::nullopt},
      {".htmlx", std::nullopt},
      {".ht", std::nullopt},
  });
}

TEST(LookUpContentTypeTest, FoldsNoCharacterOutsideAscii) {
  ExpectTypes({
      // Letters that Unicode case rules fold onto an ASCII letter of a key.
      {".\u0131ni", std::nullopt},  // dotless i, upper case I (".ini")
      {".\u0130ni", std::nullopt},  // capital I with dot (".ini")
      {".m\u212A", std::nullopt},   // Kelvin sign, folds to k (".mk")
      {".htm\u0131", std::nullopt},
      {".htm\uFF4C", std::nullopt},  // full-width small l
      {"\uFF0Ehtml", std::nullopt},  // full-width full stop
      // Single bytes above ASCII, so the text has the key's length.
      {".htm\xCC", std::nullopt},
      {".\xC9ni", std::nullopt},
  });
}

TEST(LookUpContentTypeTest, TableHoldsEveryExtensionOnce) {
  ContentTypeTableSize size = MeasureContentTypeTable();
  EXPECT_EQ(size.extensions, 362u);
  EXPECT_EQ(size.content_types, 171u);
}

}  // namespace
}  // namespace lopak
