#pragma once
// The texts written in the program's own sources: the string literals of its C++ files,
// read from the source tree, so that tests check what the program can show without a
// copy kept by hand.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

/// The program's source folders below the repository's root (tests and tools left out).
[[nodiscard]] std::vector<std::filesystem::path> program_source_folders(const std::filesystem::path& root);

/// Every string literal of the C++ files (.cpp, .hpp) below `folders`, with its escapes
/// decoded to the bytes they stand for; comments and character literals are skipped.
[[nodiscard]] std::vector<std::string> string_literals(const std::vector<std::filesystem::path>& folders);

/// The code points of UTF-8 text; a text that is not valid UTF-8 gives none.
[[nodiscard]] std::vector<char32_t> code_points(std::string_view utf8);

/// The status marks of log texts: the leading run of symbols (code points from U+2000
/// on) of each literal that begins with one and goes on after a blank, as in
/// "⚠️ Time sync FAIL".
[[nodiscard]] std::set<std::string> status_marks(const std::vector<std::string>& literals);

}  // namespace korvex::testing
