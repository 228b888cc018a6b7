/*
 * Tests how SMTP reply lines gather into one reply and how an EHLO reply turns into extensions and
 * auth mechanisms. add_reply_line takes one line at a time into a Reply and says whether more
 * lines follow, the reply is complete, or the line is malformed. The table-driven test feeds each
 * case's lines in order and checks the last result and the reply's final code and line count.
 */
#include "emailer/smtp_reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::smtp {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

struct ReplyCase {
  const char* label;
  std::vector<std::string> lines;
  // Only the result of the last line fed is compared, since each earlier result is overwritten.
  ReplyLine last;          // what the last line gives
  int code;                // the reply's code afterwards
  std::size_t line_count;  // and its number of lines
};

// A malformed first line leaves the reply empty with code 0, while a line with a different code
// mid-reply is refused without being stored, so the earlier line and its code remain.
const ReplyCase kReplyCases[] = {
    {"one line", {"250 ok"}, ReplyLine::Last, 250, 1},
    {"the code alone", {"354"}, ReplyLine::Last, 354, 1},
    {"continued", {"250-a", "250-b"}, ReplyLine::More, 250, 2},
    {"continued, then ended", {"250-a", "250 b"}, ReplyLine::Last, 250, 2},
    {"another code mid-reply", {"250-a", "550 b"}, ReplyLine::Malformed, 250, 1},
    {"no blank or hyphen after the code", {"250x"}, ReplyLine::Malformed, 0, 0},
    {"a letter in the code", {"2a0 ok"}, ReplyLine::Malformed, 0, 0},
    {"too short", {"25"}, ReplyLine::Malformed, 0, 0},
};

TEST(SmtpReply, LinesGatherIntoOneReplyOfOneCode) {
  for (const auto& c : kReplyCases) {
    SCOPED_TRACE(c.label);
    Reply reply;
    ReplyLine result = ReplyLine::More;
    for (const std::string& line : c.lines) result = add_reply_line(reply, line);
    EXPECT_EQ(result, c.last);
    EXPECT_EQ(reply.code, c.code);
    EXPECT_EQ(reply.lines.size(), c.line_count);
  }
}

TEST(SmtpReply, ALineBeyondTheLimitIsMalformed) {
  Reply reply;
  // MAX_REPLY_LINES continuation lines are accepted, and the one after them is refused and not
  // stored, even though it would end the reply.
  for (std::size_t i = 0; i < MAX_REPLY_LINES; ++i) ASSERT_EQ(add_reply_line(reply, "250-x"), ReplyLine::More);
  EXPECT_EQ(add_reply_line(reply, "250 x"), ReplyLine::Malformed);
  EXPECT_EQ(reply.lines.size(), MAX_REPLY_LINES);
}

TEST(SmtpReply, EhloOffersExtensionsAndAuthMechanisms) {
  Reply reply;
  for (const char* line : {"250-mail.example.org hello", "250-SIZE 1000", "250-auth plain", "250-AUTH=LOGIN",
                           "250 starttls"}) {
    (void)add_reply_line(reply, line);
  }
  // text() joins the code and the text of every line with single blanks.
  EXPECT_EQ(reply.text(), "250 mail.example.org hello SIZE 1000 auth plain AUTH=LOGIN starttls");
  const auto extensions = extensions_of(reply);
  // The greeting line is skipped, keywords are upper-cased, and both the blank form and the equals
  // form of AUTH merge into one entry; keys come out sorted.
  EXPECT_THAT(extensions, ElementsAre(Pair("AUTH", "plain LOGIN"), Pair("SIZE", "1000"), Pair("STARTTLS", "")));
  // Mechanisms are upper-cased and sorted.
  EXPECT_THAT(auth_mechanisms(extensions), ElementsAre("LOGIN", "PLAIN"));
}

}  // namespace
}  // namespace korvex::smtp
