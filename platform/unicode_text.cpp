#include "platform/unicode_text.hpp"

#include <locale.h>
#include <wctype.h>

#include <optional>

namespace korvex {
namespace {

struct Decoded {
  char32_t cp;
  std::size_t len;
};

// One UTF-8 character at `i`, or nothing when the bytes there are not valid UTF-8.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(i);
  if (c < 0x80) return Decoded{c, 1};
  if (c >= 0xC2 && c <= 0xDF && cont(i + 1)) return Decoded{static_cast<char32_t>(((c & 0x1F) << 6) | (b(i + 1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(i + 1) && cont(i + 2)) {
    const char32_t cp = ((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    return Decoded{cp, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    const char32_t cp = ((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
    if (cp < 0x10000 || cp > 0x10FFFF) return std::nullopt;
    return Decoded{cp, 4};
  }
  return std::nullopt;
}

void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

}  // namespace

bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::string strip_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto d = decode_at(text, begin);
    if (!d || !is_unicode_space(d->cp)) break;
    begin += d->len;
  }
  // The end of the last character that is not white space.
  std::size_t end = begin;
  std::size_t i = begin;
  while (i < text.size()) {
    const auto d = decode_at(text, i);
    const std::size_t len = d ? d->len : 1;
    if (!d || !is_unicode_space(d->cp)) end = i + len;
    i += len;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string upper_unicode(std::string_view text) {
  const locale_t loc = utf8_ctype();
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = decode_at(text, i);
    if (!d) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    char32_t cp = d->cp;
    if (cp == 0xDF) {
      out += "SS";
    } else {
      if (cp >= 'a' && cp <= 'z') {
        cp -= 'a' - 'A';
      } else if (cp >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
        cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
      }
      encode(out, cp);
    }
    i += d->len;
  }
  return out;
}

}  // namespace korvex
