// Every character the program writes into its texts, the status marks that begin its
// log lines above all, has an installed font that draws it.
#include "support/program_texts.hpp"

#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>

namespace korvex {
namespace {

using ::testing::IsSupersetOf;

std::string hex_of(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

/// The families of the installed fonts that hold a glyph for `c`.
std::vector<std::string> fonts_covering(char32_t c) {
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* charset = FcCharSetCreate();
  FcCharSetAddChar(charset, static_cast<FcChar32>(c));
  FcPatternAddCharSet(pattern, FC_CHARSET, charset);
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, objects);
  std::vector<std::string> families;
  for (int i = 0; found != nullptr && i < found->nfont; ++i) {
    FcChar8* family = nullptr;
    if (FcPatternGetString(found->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch) {
      families.emplace_back(reinterpret_cast<const char*>(family));
    }
  }
  if (found != nullptr) FcFontSetDestroy(found);
  FcObjectSetDestroy(objects);
  FcCharSetDestroy(charset);
  FcPatternDestroy(pattern);
  return families;
}

TEST(ProgramTexts, TheSourcesYieldTheStatusMarksTheLogUses) {
  const auto literals = testing::string_literals(testing::program_source_folders(KORVEX_SOURCE_DIR));
  // Written both as UTF-8 and as escapes in the sources; both are found.
  EXPECT_THAT(testing::status_marks(literals),
              IsSupersetOf({"\xE2\x9C\x85", "\xE2\x9D\x8C", "\xE2\x9A\xA0\xEF\xB8\x8F", "\xF0\x9F\x93\xA1",
                            "\xF0\x9F\x9F\xA2", "\xF0\x9F\x94\xB4", "\xF0\x9F\x9B\xA1\xEF\xB8\x8F",
                            "\xF0\x9F\x9B\xA1\xEF\xB8\x8F\xF0\x9F\x8E\xAF", "\xE2\x8F\xAD\xEF\xB8\x8F",
                            "\xF0\x9F\x93\xA5", "\xF0\x9F\x9B\x91"}));
}

TEST(ProgramTexts, EveryCharacterOfTheProgramsTextsHasAnInstalledFont) {
  ASSERT_TRUE(FcInit());
  const auto literals = testing::string_literals(testing::program_source_folders(KORVEX_SOURCE_DIR));
  std::set<char32_t> wanted;
  for (const auto& literal : literals) {
    for (char32_t c : testing::code_points(literal)) {
      if (c >= 0x80) wanted.insert(c);
    }
  }
  for (const auto& mark : testing::status_marks(literals)) {
    for (char32_t c : testing::code_points(mark)) EXPECT_TRUE(wanted.count(c) == 1) << hex_of(c);
  }
  ASSERT_GE(wanted.size(), 20u);
  for (char32_t c : wanted) EXPECT_FALSE(fonts_covering(c).empty()) << hex_of(c) << " has no font";
}

}  // namespace
}  // namespace korvex
