/*
 * Gathers SMTP reply lines into one Reply and reads what an EHLO reply offers. Call add_reply_line
 * on the same Reply for each received line until it returns Last or Malformed. extensions_of then
 * maps each line after the first to its keyword, and auth_mechanisms splits the AUTH parameters
 * into upper-case names.
 */
#include "emailer/smtp_reply.hpp"

#include "platform/text.hpp"

namespace korvex::smtp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string Reply::text() const {
  std::string out = std::to_string(code);
  for (const std::string& line : lines) {
    if (!line.empty()) out += " " + line;
  }
  return out;
}

ReplyLine add_reply_line(Reply& reply, std::string_view line) {
  const bool well_formed = line.size() >= 3 && is_digit(line[0]) && is_digit(line[1]) && is_digit(line[2]) &&
                           (line.size() == 3 || line[3] == ' ' || line[3] == '-');
  if (!well_formed) return ReplyLine::Malformed;
  const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
  // This check runs before anything is written, so a Malformed result leaves reply unchanged.
  if ((reply.code != 0 && code != reply.code) || reply.lines.size() >= MAX_REPLY_LINES) return ReplyLine::Malformed;
  reply.code = code;
  // "250-SIZE 100" stores "SIZE 100"; "250" and "250 " both store an empty text.
  reply.lines.emplace_back(line.size() > 4 ? line.substr(4) : std::string_view());
  return line.size() == 3 || line[3] == ' ' ? ReplyLine::Last : ReplyLine::More;
}

std::map<std::string, std::string> extensions_of(const Reply& reply) {
  std::map<std::string, std::string> out;
  // Starts at 1 because the first line is the greeting, not an extension.
  for (size_t i = 1; i < reply.lines.size(); ++i) {
    const std::string line = std::string(trim_ascii(reply.lines[i]));
    // "SIZE=100" and "SIZE 100" both give keyword "SIZE" and params "100".
    const size_t cut = line.find_first_of(" =");
    const std::string keyword = ascii_upper(line.substr(0, cut));
    const std::string params = cut == std::string::npos ? std::string() : line.substr(cut + 1);
    auto& slot = out[keyword];
    // A repeated keyword gets its new params appended after one blank.
    slot += (slot.empty() ? "" : " ") + params;
  }
  return out;
}

std::set<std::string> auth_mechanisms(const std::map<std::string, std::string>& extensions) {
  std::set<std::string> out;
  const auto it = extensions.find("AUTH");
  if (it == extensions.end()) return out;
  std::string_view rest = it->second;
  while (!rest.empty()) {
    const size_t cut = rest.find(' ');
    const std::string_view word = rest.substr(0, cut);
    if (!word.empty()) out.insert(ascii_upper(word));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return out;
}

}  // namespace korvex::smtp
