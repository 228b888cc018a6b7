// The SMTP reply reader: the server's lines, gathered into replies as the dialogue
// reads them, and what an EHLO reply offers. A reply holds one code on every line and
// at most MAX_REPLY_LINES lines; a malformed line ends the dialogue.

#include "emailer/smtp_reply.hpp"
#include "fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  std::string_view rest = fuzz::text_of(data, size);
  smtp::Reply reply;
  while (!rest.empty()) {
    // One line as the socket reads it: up to LF, without CR LF; a longer one fails.
    const size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > smtp::MAX_REPLY_LINE) return 0;

    const smtp::Reply before = reply;
    switch (smtp::add_reply_line(reply, line)) {
      case smtp::ReplyLine::Malformed:
        FUZZ_CHECK(reply.code == before.code && reply.lines == before.lines, std::string(line));
        return 0;
      case smtp::ReplyLine::More:
        break;
      case smtp::ReplyLine::Last: {
        FUZZ_CHECK(reply.code >= 0 && reply.code <= 999, std::to_string(reply.code));
        FUZZ_CHECK(!reply.lines.empty() && reply.lines.size() <= smtp::MAX_REPLY_LINES, reply.text());
        const std::string text = reply.text();
        FUZZ_CHECK(text.rfind(std::to_string(reply.code), 0) == 0, text);
        const auto extensions = smtp::extensions_of(reply);
        for (const auto& [keyword, params] : extensions) {
          for (const char c : keyword) FUZZ_CHECK(!(c >= 'a' && c <= 'z'), keyword);
        }
        for (const std::string& mechanism : smtp::auth_mechanisms(extensions)) {
          FUZZ_CHECK(!mechanism.empty() && mechanism.find(' ') == std::string::npos, mechanism);
        }
        reply = smtp::Reply{};
        break;
      }
    }
  }
  return 0;
}
