#include "platform/unicode_text.hpp"

#include "platform/utf8.hpp"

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
  std::size_t pos = i;
  const auto cp = next_code_point(s, pos);
  if (!cp) return std::nullopt;
  return Decoded{*cp, pos - i};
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

namespace {

// Copies `text`, letting `map` append the replacement of each valid character;
// bytes that are not valid UTF-8 are copied as they are.
template <typename Map>
std::string map_characters(std::string_view text, Map map) {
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
    map(out, d->cp);
    i += d->len;
  }
  return out;
}

}  // namespace

std::string upper_unicode(std::string_view text) {
  const locale_t loc = utf8_ctype();
  return map_characters(text, [loc](std::string& out, char32_t cp) {
    if (cp == 0xDF) {
      out += "SS";
      return;
    }
    if (cp >= 'a' && cp <= 'z') {
      cp -= 'a' - 'A';
    } else if (cp >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), loc));
    }
    append_utf8(out, cp);
  });
}

std::string lower_unicode(std::string_view text) {
  const locale_t loc = utf8_ctype();
  return map_characters(text, [loc](std::string& out, char32_t cp) {
    if (cp >= 'A' && cp <= 'Z') {
      cp += 'a' - 'A';
    } else if (cp >= 0x80 && loc != static_cast<locale_t>(nullptr)) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    }
    append_utf8(out, cp);
  });
}

}  // namespace korvex
