/*
 * Tests the mail message builder and the address list parser in the emailer. Each test calls
 * parse_address_list or build_message with chosen text and checks either the parsed name and
 * address pairs or the exact wire text, envelope sender and envelope recipients of the result. Two
 * local helpers split that wire text into header lines and undo header folding, so the tests can
 * check line lengths and prove that folding loses nothing. Failures are checked through the Error
 * type and its message text.
 */
#include "emailer/message.hpp"

#include "platform/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex::mail {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

// Splits text at each CRLF and stops at the first empty line, the blank line that ends the
// headers, so only header lines come back, with folded continuation lines as separate entries; a
// last fragment with no CRLF after it is dropped.
std::vector<std::string> header_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end = text.find("\r\n"); end != std::string::npos && end != start; end = text.find("\r\n", start)) {
    out.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return out;
}

// Removes every CRLF but keeps the blank that starts each continuation line, so a header folded
// only by inserting CRLF before an existing blank comes back unchanged.
std::string unfolded(std::string header) {
  for (size_t at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n")) header.erase(at, 2);
  return header;
}

TEST(ParseAddressList, ReadsNamesQuotesCommentsAndAngles) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> expected;  // name, address
  };
  // The cases cover trimming, dropping the empty entries left by doubled or trailing commas,
  // squeezing a run of blanks in a bare name to one, a comma and backslash escapes inside quotes,
  // dropping a parenthesised comment, a bare angle address with no name, and empty input giving no
  // addresses.
  const Case cases[] = {
      {"bob@example.test", {{"", "bob@example.test"}}},
      {"  bob@example.test  ", {{"", "bob@example.test"}}},
      {"bob@example.test, carol@example.test", {{"", "bob@example.test"}, {"", "carol@example.test"}}},
      {"bob@example.test,,carol@example.test,", {{"", "bob@example.test"}, {"", "carol@example.test"}}},
      {"Bob  Smith <bob@example.test>", {{"Bob Smith", "bob@example.test"}}},
      {"\"Smith, Bob\" <bob@example.test>, carol@example.test",
       {{"Smith, Bob", "bob@example.test"}, {"", "carol@example.test"}}},
      {"\"a \\\"q\\\"\" <q@example.test>", {{"a \"q\"", "q@example.test"}}},
      {"bob@example.test (Bob, at work)", {{"", "bob@example.test"}}},
      {"<bob@example.test>", {{"", "bob@example.test"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::pair<std::string, std::string>> got;
    for (const Address& a : parse_address_list(c.text)) got.emplace_back(a.name, a.address);
    EXPECT_EQ(got, c.expected);
  }
}

TEST(BuildMessage, WritesHeadersInOrderAndShortAsciiBodyAs7bit) {
  // The body mixes CRLF, lone CR and lone LF, and every one of them must come out as CRLF, with a
  // final CRLF added after the last line.
  const Message m = build_message("Hello", "Alice <alice@example.test>", "bob@example.test, carol@example.test",
                                  "one\r\ntwo\rthree\nfour");
  // The envelope sender is only the address part of the From header, without the display name.
  EXPECT_EQ(m.envelope_from, "alice@example.test");
  EXPECT_THAT(m.envelope_to, ElementsAre("bob@example.test", "carol@example.test"));
  EXPECT_EQ(m.text,
            "Subject: Hello\r\n"
            "From: Alice <alice@example.test>\r\n"
            "To: bob@example.test, carol@example.test\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST(BuildMessage, BodyThatIsNotShortLinedAsciiGoesAsBase64) {
  const std::string long_line(79, 'x');
  struct Case {
    const char* label;
    std::string body;
    bool base64;
  };
  // 78 characters plus a line end stays 7bit, one character more forces base64, and so do any
  // non-ASCII byte and a NUL.
  const Case cases[] = {
      {"78 characters", std::string(78, 'x') + "\n", false},
      {"79 characters", long_line, true},
      {"non-ASCII", "caf\xC3\xA9", true},
      {"NUL byte", std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const Message m = build_message("s", "a@example.test", "b@example.test", c.body);
    EXPECT_THAT(m.text, HasSubstr(c.base64 ? "Content-Transfer-Encoding: base64\r\n"
                                            : "Content-Transfer-Encoding: 7bit\r\n"));
  }
  const Message m = build_message("s", "a@example.test", "b@example.test", "caf\xC3\xA9\n");
  // The body is first brought to CRLF line ends and only then encoded, and the encoded text
  // follows the blank line that ends the headers.
  EXPECT_THAT(m.text, HasSubstr("\r\n\r\nY2Fmw6kNCg==\r\n"));  // "café\r\n"
}

TEST(BuildMessage, NonAsciiSubjectBecomesEncodedWordsSplitOnCharacters) {
  const Message m =
      build_message("Korvex \xE2\x80\x94 BUY", "a@example.test", "b@example.test", "x");
  EXPECT_THAT(m.text, HasSubstr("Subject: =?utf-8?b?S29ydmV4IOKAlCBCVVk=?=\r\n"));

  // 30 three-byte characters: 90 bytes, three encoded words of whole characters.
  std::string dashes;
  for (int i = 0; i < 30; ++i) dashes += "\xE2\x80\x94";
  // Each full word holds 14 characters, 42 bytes or 56 base64 characters, so the first line is 77
  // characters long and 14, 14 and 2 characters make up the 30; no word splits a multi-byte
  // character.
  const Message long_one = build_message(dashes, "a@example.test", "b@example.test", "x");
  const auto lines = header_lines(long_one.text);
  EXPECT_EQ(lines[0], "Subject: =?utf-8?b?4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU?=");
  EXPECT_EQ(lines[1], " =?utf-8?b?4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU4oCU?=");
  EXPECT_EQ(lines[2], " =?utf-8?b?4oCU4oCU?=");
}

TEST(BuildMessage, LongAsciiHeadersFoldAtBlanksAndUnfoldUnchanged) {
  std::string subject;
  for (int i = 0; i < 30; ++i) subject += "word" + std::to_string(i) + " ";
  // The trailing blank of the last word plus this leading blank, and the double blank inside,
  // check that folding never drops or merges blanks.
  subject += " two  blanks kept";
  const Message m = build_message(subject, "a@example.test", "b@example.test", "x");
  const auto lines = header_lines(m.text);
  size_t subject_lines = 0;
  for (const auto& line : lines) {
    // The Subject header is its first line plus every following line that starts with a blank; the
    // first other line after it ends the count.
    if (line.rfind("Subject: ", 0) == 0 || (subject_lines > 0 && line[0] == ' ')) {
      ++subject_lines;
      EXPECT_LE(line.size(), 78U) << line;
    } else if (subject_lines > 0) {
      break;
    }
  }
  EXPECT_GT(subject_lines, 1U);
  // The Subject header runs up to the CRLF before From, so unfolding it must give back the subject
  // exactly as it was passed in.
  const std::string header = m.text.substr(0, m.text.find("\r\nFrom: "));
  EXPECT_EQ(unfolded(header), "Subject: " + subject);
}

TEST(BuildMessage, RefusesLineBreaksAndAddressesThatCannotBeSent) {
  // A CR or LF in any header is refused and the error names the header, because it would otherwise
  // start a new header line.
  EXPECT_THAT([] { (void)build_message("a\nb", "a@example.test", "b@example.test", ""); },
              ThrowsMessage<Error>(HasSubstr("Subject header holds a line break")));
  EXPECT_THAT([] { (void)build_message("s", "a@example.test\r", "b@example.test", ""); },
              ThrowsMessage<Error>(HasSubstr("From header holds a line break")));
  EXPECT_THAT([] { (void)build_message("s", "a@example.test", "b@example.test\n", ""); },
              ThrowsMessage<Error>(HasSubstr("To header holds a line break")));
  EXPECT_THAT([] { (void)build_message("s", "a@example.test", "j\xC3\xB6rg@example.test", ""); },
              ThrowsMessage<Error>(HasSubstr("only ASCII")));
  // A To field of only blanks and commas parses to no addresses and is refused.
  EXPECT_THAT([] { (void)build_message("s", "a@example.test", " , ", ""); },
              ThrowsMessage<Error>(HasSubstr("names no address")));
  // A line break in the body is only a line of the body.
  EXPECT_NO_THROW((void)build_message("s", "a@example.test", "b@example.test", "\r\nBcc: x\r\n"));
}

}  // namespace
}  // namespace korvex::mail
