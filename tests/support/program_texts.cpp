/*
 * Collects the program's C++ string literals by reading the sources as plain text, with no
 * preprocessing. string_literals walks each folder recursively and reads every .cpp and .hpp file
 * whole. collect steps through each file byte by byte: it skips comments and character literals,
 * takes raw strings as written, and decodes the escapes of ordinary strings through
 * ordinary_literal and append_utf8. code_points and status_marks then read the collected texts as
 * UTF-8.
 */
#include "support/program_texts.hpp"

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvex::testing {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Encodes one code point as one to four UTF-8 bytes; 233 (U+00E9) takes the two-byte branch and
// becomes 0xC3 0xA9.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Decodes the body of an ordinary literal that starts at `i` (just after its opening
// quote) and leaves `i` just after the closing quote.
std::string ordinary_literal(const std::string& src, std::size_t& i) {
  std::string out;
  while (i < src.size() && src[i] != '"') {
    if (src[i] != '\\') {
      out += src[i++];
      continue;
    }
    const char e = src.at(i + 1);
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        int v = e - '0';
        // An octal escape has at most three digits: e is the first and the loop adds up to two
        // more, so "\101" gives 65.
        for (int k = 0; k < 2 && i < src.size() && src[i] >= '0' && src[i] <= '7'; ++k) v = v * 8 + (src[i++] - '0');
        out += static_cast<char>(v);
        break;
      }
      // A hex escape takes every hex digit that follows, one at a time, so "\x41" gives 65; the
      // sum is then narrowed to char.
      case 'x': {
        int v = 0;
        while (i < src.size() && is_hex(src[i])) v = v * 16 + std::stoi(std::string(1, src[i++]), nullptr, 16);
        out += static_cast<char>(v);
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        append_utf8(out, static_cast<char32_t>(std::stoul(src.substr(i, n), nullptr, 16)));
        i += n;
        break;
      }
      default: out += e;  // \\ \" \' \? and the rare others stand for themselves here
    }
  }
  ++i;
  return out;
}

void collect(const std::string& src, std::vector<std::string>& out) {
  std::size_t i = 0;
  while (i < src.size()) {
    const char c = src[i];
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) return;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      i = src.find("*/", i + 2);
      if (i == std::string::npos) return;
      i += 2;
      continue;
    }
    if (c == '\'') {
      // A digit separator (1'000) stands between digits; anything else opens a character literal.
      if (i > 0 && std::isalnum(static_cast<unsigned char>(src[i - 1])) != 0 && i + 1 < src.size() &&
          is_hex(src[i + 1])) {
        ++i;
        continue;
      }
      // Skips a character literal up to its closing quote, jumping two bytes at each backslash so
      // that '\'' does not end early.
      ++i;
      while (i < src.size() && src[i] != '\'') i += src[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    // A raw string begins at R" when the R does not end a longer identifier such as FOO_R, or when
    // the R follows u8.
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"' &&
        (i == 0 || (std::isalnum(static_cast<unsigned char>(src[i - 1])) == 0 && src[i - 1] != '_') ||
         (i >= 2 && src.compare(i - 2, 2, "u8") == 0))) {
      const std::size_t open = src.find('(', i + 2);
      // The closing sequence is ) plus the delimiter plus a quote: for R"x(a)x" the delimiter is x
      // and the text taken is a.
      const std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const std::size_t end = src.find(close, open);
      if (open == std::string::npos || end == std::string::npos) throw std::runtime_error("unterminated raw string");
      out.push_back(src.substr(open + 1, end - open - 1));
      i = end + close.size();
      continue;
    }
    if (c == '"') {
      ++i;
      out.push_back(ordinary_literal(src, i));
      continue;
    }
    ++i;
  }
}

}  // namespace

// The folder names are fixed here, so a new source folder has to be added to this list before its
// texts are scanned.
std::vector<std::filesystem::path> program_source_folders(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const char* folder :
       {"app", "binance_margin", "emailer", "platform", "settings_store", "signal_poller", "trader_engine"}) {
    out.push_back(root / folder);
  }
  return out;
}

std::vector<std::string> string_literals(const std::vector<std::filesystem::path>& folders) {
  std::vector<std::string> out;
  for (const auto& folder : folders) {
    // recursive_directory_iterator throws when a folder does not exist, so every listed folder
    // must be present under root.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      const auto ext = entry.path().extension();
      if (entry.is_regular_file() && (ext == ".cpp" || ext == ".hpp")) collect(read_file(entry.path()), out);
    }
  }
  return out;
}

std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte gives the length of the sequence: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
    // and 11110xxx is 4. Any other lead byte gives 0, and then the whole text yields no code
    // points.
    const int n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > utf8.size()) return {};
    // The mask keeps the payload bits of the lead byte: for n = 2 it is 0x7F >> 2 = 0x1F, which is
    // five bits.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    for (int k = 1; k < n; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + k]);
      if ((cont >> 6) != 0x2) return {};
      c = (c << 6) | (cont & 0x3F);
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

std::set<std::string> status_marks(const std::vector<std::string>& literals) {
  std::set<std::string> out;
  for (const auto& literal : literals) {
    const std::size_t blank = literal.find(' ');
    if (blank == 0 || blank == std::string::npos) continue;
    const std::string head = literal.substr(0, blank);
    const auto points = code_points(head);
    bool symbols = !points.empty();
    // Every code point of the head must be U+2000 or above, so a head such as "OK:" is not taken;
    // a head that is not valid UTF-8 gives no points and is not taken either.
    for (char32_t c : points) symbols = symbols && c >= 0x2000;
    if (symbols) out.insert(head);
  }
  return out;
}

}  // namespace korvex::testing
