#include "emailer/message.hpp"

#include "platform/base64.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

#include <algorithm>

namespace korvex::mail {

namespace {

constexpr size_t FOLD_AT = 78;           // preferred longest header line
constexpr size_t LONGEST_WORD = 900;     // an unfoldable run this long is encoded instead
constexpr size_t ENCODED_CHUNK = 42;     // bytes per encoded word: 56 base64 characters
constexpr size_t BASE64_LINE = 76;
constexpr std::string_view CRLF = "\r\n";

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

bool all_printable(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return is_printable_ascii(static_cast<unsigned char>(c)); });
}

bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

size_t longest_word(std::string_view text) {
  size_t longest = 0;
  size_t run = 0;
  for (char c : text) {
    run = (c == ' ' || c == '\t') ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest;
}

// RFC 2047 "B" encoded words in UTF-8, separated by blanks (which decoders drop
// between adjacent encoded words). A chunk never ends inside a UTF-8 sequence.
std::string encoded_words(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    size_t take = std::min(text.size(), ENCODED_CHUNK);
    while (take < text.size() && take > 1 && (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80) --take;
    if (!out.empty()) out += ' ';
    out += "=?utf-8?b?" + base64_encode(text.substr(0, take)) + "?=";
    text.remove_prefix(take);
  }
  return out;
}

// "Name: value" with CR LF inserted before blanks so that lines stay within
// FOLD_AT where a blank allows it. Folding only adds CR LF, so unfolding gives the
// value back unchanged. A fold point is a blank between two non-blank characters.
std::string header_line(std::string_view name, std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::vector<size_t> cuts;
  for (size_t k = 1; k + 1 < value.size(); ++k) {
    if (value[k] == ' ' && !blank(value[k - 1]) && !blank(value[k + 1])) cuts.push_back(k);
  }
  cuts.push_back(value.size());
  std::string out(name);
  out += ": ";
  size_t line = out.size();
  size_t start = 0;
  for (size_t cut : cuts) {
    const std::string_view segment = value.substr(start, cut - start);
    if (start > 0 && line + segment.size() > FOLD_AT) {
      out += CRLF;
      line = 0;
    }
    out += segment;
    line += segment.size();
    start = cut;
  }
  out += CRLF;
  return out;
}

std::string unstructured_value(std::string_view value) {
  if (all_printable(value) && longest_word(value) <= LONGEST_WORD) return std::string(value);
  return encoded_words(value);
}

bool needs_quotes(std::string_view name) {
  return name.find_first_of("()<>[]:;@\\,.\"") != std::string_view::npos;
}

std::string quoted(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// An address also goes on the MAIL FROM or RCPT TO line between "<" and ">": white
// space or an angle bracket in it would end it early and add parameters there.
void check_address(std::string_view header, const std::string& address) {
  if (address.find_first_of("<> \t\v\f") != std::string::npos) {
    throw Error("the " + std::string(header) + " header holds an address with white space, \"<\" or \">\" in it");
  }
  if (!all_printable(address)) {
    throw Error("the " + std::string(header) +
                " header holds an address with characters that cannot be sent (only ASCII is allowed)");
  }
}

// An address list as it goes on the wire: unchanged when it is printable ASCII,
// otherwise rebuilt with non-ASCII display names as encoded words.
std::string address_value(std::string_view header, std::string_view value, const std::vector<Address>& list) {
  for (const Address& a : list) check_address(header, a.address);
  if (all_printable(value)) return std::string(value);
  std::string out;
  for (const Address& a : list) {
    if (!out.empty()) out += ", ";
    if (a.name.empty()) {
      out += a.address;
      continue;
    }
    if (!all_printable(a.name)) {
      out += encoded_words(a.name);
    } else {
      out += needs_quotes(a.name) ? quoted(a.name) : a.name;
    }
    out += " <" + a.address + ">";
  }
  return out;
}

// The body with every line ending (CR LF, a lone CR or a lone LF) made CR LF and a
// final line ending added; an empty body becomes one empty line.
std::string canonical_body(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\r') {
      if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
      out += CRLF;
    } else if (c == '\n') {
      out += CRLF;
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, CRLF) != 0) out += CRLF;
  return out;
}

bool is_short_ascii(std::string_view canonical) {
  size_t line = 0;
  for (size_t i = 0; i < canonical.size(); ++i) {
    const auto c = static_cast<unsigned char>(canonical[i]);
    if (c == '\r') {
      line = 0;
      ++i;  // the LF that always follows
      continue;
    }
    if (c == 0 || c > 0x7F) return false;
    if (++line > FOLD_AT) return false;
  }
  return true;
}

std::string base64_lines(std::string_view bytes) {
  const std::string encoded = base64_encode(bytes);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += BASE64_LINE) {
    out += encoded.substr(i, BASE64_LINE);
    out += CRLF;
  }
  return out;
}

}  // namespace

std::vector<Address> parse_address_list(std::string_view text) {
  std::vector<Address> out;
  size_t i = 0;
  while (i <= text.size()) {
    // One member: up to a comma outside quotes, comments and angle brackets.
    std::string phrase;     // display words, quotes removed
    std::string bare;       // the member without comments, quotes kept
    std::string angle;      // inside < >
    bool has_angle = false;
    for (; i < text.size() && text[i] != ','; ++i) {
      const char c = text[i];
      if (c == '"') {
        bare += c;
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\' && i + 1 < text.size()) {
            bare += text[i];
            ++i;
          }
          phrase += text[i];
          bare += text[i];
        }
        if (i < text.size()) bare += '"';
        if (i >= text.size()) break;
        continue;
      }
      if (c == '(') {
        int depth = 1;
        for (++i; i < text.size() && depth > 0; ++i) {
          if (text[i] == '\\') {
            ++i;
          } else if (text[i] == '(') {
            ++depth;
          } else if (text[i] == ')') {
            --depth;
          }
        }
        --i;
        phrase += ' ';
        continue;
      }
      if (c == '<') {
        has_angle = true;
        for (++i; i < text.size() && text[i] != '>'; ++i) angle += text[i];
        if (i >= text.size()) break;
        continue;
      }
      phrase += c;
      bare += c;
    }
    ++i;  // past the comma
    Address a;
    if (has_angle) {
      a.address = std::string(trim_ascii(angle));
      // Blanks inside the display name collapse to one, as a reader shows it.
      std::string name;
      for (char c : trim_ascii(phrase)) {
        if ((c == ' ' || c == '\t') && !name.empty() && name.back() == ' ') continue;
        name += (c == '\t') ? ' ' : c;
      }
      a.name = name;
    } else {
      a.address = std::string(trim_ascii(bare));
    }
    if (!a.address.empty() || !a.name.empty()) out.push_back(std::move(a));
  }
  return out;
}

Message build_message(std::string_view subject, std::string_view from, std::string_view to, std::string_view body) {
  const std::pair<std::string_view, std::string_view> headers[] = {{"Subject", subject}, {"From", from}, {"To", to}};
  for (const auto& [name, value] : headers) {
    if (has_line_break(value)) throw Error("the " + std::string(name) + " header holds a line break");
  }
  const std::vector<Address> from_list = parse_address_list(from);
  const std::vector<Address> to_list = parse_address_list(to);

  Message message;
  message.envelope_from = from_list.empty() ? std::string() : from_list.front().address;
  for (const Address& a : to_list) {
    if (!a.address.empty()) message.envelope_to.push_back(a.address);
  }
  if (message.envelope_to.empty()) throw Error("the To header names no address");

  std::string& text = message.text;
  text += header_line("Subject", unstructured_value(subject));
  text += header_line("From", address_value("From", from, from_list));
  text += header_line("To", address_value("To", to, to_list));
  text += "MIME-Version: 1.0\r\n";
  text += "Content-Type: text/plain; charset=\"utf-8\"\r\n";
  const std::string canonical = canonical_body(body);
  if (is_short_ascii(canonical)) {
    text += "Content-Transfer-Encoding: 7bit\r\n\r\n";
    text += canonical;
  } else {
    text += "Content-Transfer-Encoding: base64\r\n\r\n";
    text += base64_lines(canonical);
  }
  return message;
}

}  // namespace korvex::mail
