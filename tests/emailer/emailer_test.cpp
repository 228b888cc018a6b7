/*
 * Tests EmailSender in two parts: from_settings, which builds host, port, TLS mode and trimmed
 * credentials from the JSON settings with provider presets, and send. send runs an SMTP dialogue
 * over implicit TLS or STARTTLS: authentication, MAIL, one RCPT per recipient, DATA and QUIT. It
 * runs against a real SmtpServer on loopback, which records each line, whether it came inside TLS,
 * and each login and delivery. Peer issues a fresh CA and a server certificate per test, so the
 * client has to verify both the chain and the name. Further checks cover refusals at each step,
 * limits per wait and for the whole send, header checks made before any connection, and the
 * cutting of long quoted text.
 */
#include "emailer/emailer.hpp"

#include "platform/base64.hpp"
#include "platform/error.hpp"
#include "support/loopback_listener.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex {
namespace {

using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::ThrowsMessage;
using testing::SmtpLine;
using testing::SmtpServer;
using testing::SmtpServerOptions;
using testing::TestCa;
using Tls = SmtpServerOptions::Tls;

// These are the credentials the server is told to accept.
constexpr const char* USER = "alice@example.test";
// The inner blank checks that the password travels intact.
constexpr const char* PASSWORD = "s3cret pass";

// One trusted authority and a server certificate for 127.0.0.1 per test.
struct Peer {
  TestCa ca;
  // The certificate names the address that sender() connects to by default.
  testing::CertFiles cert = ca.issue("127.0.0.1");

  // The server gets its TLS mode, its certificate and the one login it accepts.
  [[nodiscard]] SmtpServerOptions options(Tls tls) const {
    SmtpServerOptions o;
    o.tls = tls;
    o.cert = cert;
    o.user = USER;
    o.password = PASSWORD;
    return o;
  }

  // The defaults are the accepted password, a 10 s limit per wait, and the test CA's file as the
  // only authority the sender trusts.
  [[nodiscard]] EmailSender sender(const SmtpServer& server, bool secure, const std::string& mail_to = "bob@example.test",
                                   const std::string& password = PASSWORD, const std::string& host = "127.0.0.1",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    // The first SmtpOptions field is the limit per wait.
    // AServerThatDripsOrStallsIsEndedByTheLimitOfTheWholeSend passes a third field that limits the
    // whole send.
    return EmailSender(host, server.port(), secure, USER, password, mail_to, SmtpOptions{timeout, ca.ca_file()});
  }
};

// Returns the error text. When send succeeds it records a test failure and returns an empty
// string.
std::string send_error(const EmailSender& sender, const std::string& subject = "Hi", const std::string& body = "Hello\n") {
  try {
    sender.send(subject, body);
  } catch (const Error& e) {
    return e.what();
  }
  ADD_FAILURE() << "send did not fail";
  return {};
}

// An empty list gives false, so a server that received no line cannot pass.
bool all_in_tls(const std::vector<SmtpLine>& lines) {
  for (const auto& l : lines) {
    if (!l.tls) return false;
  }
  return !lines.empty();
}

// A port that accepts connections nobody answers, to show that none was made.
class Listener {
 public:
  [[nodiscard]] int port() const { return _socket.port(); }
  // A connection the client made is in the accept queue by the time connect returned.
  [[nodiscard]] bool was_connected() const {
    // A listening socket polls readable when a connection waits in its accept queue. A zero
    // timeout checks without waiting, and since nothing accepts, any connection attempt stays
    // visible.
    pollfd p{_socket.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  testing::LoopbackListener _socket;
};

// ---------------------------------------------------------------------------
// from_settings

TEST(EmailSender, FromSettingsAppliesProviderPresets) {
  struct Case {
    const char* label;
    Json settings;
    const char* host;
    int port;
    bool secure;
  };
  // The provider is matched ignoring case but is not trimmed, so " gmail" counts as custom. A
  // preset sets the TLS mode whatever smtp_secure says. A typed port or trimmed host replaces the
  // preset's but leaves its mode. Custom keeps host "" and port 0 unless typed. A missing
  // smtp_secure means implicit TLS, and null means false. Port text is trimmed, 587.9 becomes 587,
  // and empty text means no port.
  const Case cases[] = {
      {"gmail, empty host and port", {{"email_provider", "gmail"}, {"smtp_host", ""}, {"smtp_port", 0}},
       "smtp.gmail.com", 465, true},
      {"outlook, empty host and port", {{"email_provider", "outlook"}, {"smtp_host", ""}, {"smtp_port", 0}},
       "smtp-mail.outlook.com", 587, false},
      {"yahoo, empty host and port", {{"email_provider", "yahoo"}, {"smtp_host", ""}, {"smtp_port", 0}},
       "smtp.mail.yahoo.com", 465, true},
      {"GMAIL in capitals", {{"email_provider", "GMAIL"}}, "smtp.gmail.com", 465, true},
      {"Gmail with a capital", {{"email_provider", "Gmail"}, {"smtp_secure", false}}, "smtp.gmail.com", 465, true},
      {"gmail forces TLS over smtp_secure false", {{"email_provider", "gmail"}, {"smtp_secure", false}},
       "smtp.gmail.com", 465, true},
      {"outlook forces STARTTLS over smtp_secure true", {{"email_provider", "outlook"}, {"smtp_secure", true}},
       "smtp-mail.outlook.com", 587, false},
      {"gmail with typed port 587 keeps implicit TLS", {{"email_provider", "gmail"}, {"smtp_port", 587}},
       "smtp.gmail.com", 587, true},
      {"typed host wins over the preset", {{"email_provider", "yahoo"}, {"smtp_host", "  mx.example.org "}},
       "mx.example.org", 465, true},
      {"blank before the provider: custom", {{"email_provider", " gmail"}, {"smtp_secure", false}}, "", 0, false},
      {"custom, secure", {{"email_provider", "custom"}, {"smtp_secure", true}, {"smtp_port", 0}}, "", 0, true},
      {"custom, STARTTLS", {{"email_provider", "custom"}, {"smtp_secure", false}, {"smtp_host", "mail.example.org"}},
       "mail.example.org", 0, false},
      {"missing provider and flag: custom with implicit TLS", Json::object(), "", 0, true},
      {"empty provider: custom", {{"email_provider", ""}, {"smtp_secure", false}}, "", 0, false},
      {"port as a text of digits", {{"email_provider", "custom"}, {"smtp_port", " 2525 "}}, "", 2525, true},
      {"port as a floating-point number", {{"smtp_port", 587.9}}, "", 587, true},
      {"empty port text", {{"email_provider", "outlook"}, {"smtp_port", ""}}, "smtp-mail.outlook.com", 587, false},
      {"null flag is false", {{"smtp_secure", nullptr}}, "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // from_settings only reads the settings; nothing connects here.
    const EmailSender s = EmailSender::from_settings(c.settings);
    EXPECT_EQ(s.host, c.host);
    EXPECT_EQ(s.port, c.port);
    EXPECT_EQ(s.secure, c.secure);
  }
}

TEST(EmailSender, FromSettingsTrimsCredentialsAndRecipients) {
  // Blanks and tabs at both ends go. The blank inside the password stays, and mail_to is kept as
  // one string with its comma.
  const EmailSender s = EmailSender::from_settings({{"email_provider", "gmail"},
                                                    {"smtp_user", "  alice@example.test\t"},
                                                    {"smtp_pass", " pass word "},
                                                    {"mail_to", " bob@example.test, carol@example.test  "}});
  EXPECT_EQ(s.user, "alice@example.test");
  EXPECT_EQ(s.password, "pass word");
  EXPECT_EQ(s.mail_to, "bob@example.test, carol@example.test");

  // White space other than ASCII blanks goes too (no-break space, ideographic space,
  // U+2003 em space), as everywhere typed values are read; inner blanks stay.
  const std::string nbsp = "\xc2\xa0";
  const std::string ideographic = "\xe3\x80\x80";
  const std::string em_space = "\xe2\x80\x83";
  const EmailSender wide = EmailSender::from_settings({{"email_provider", "custom"},
                                                       {"smtp_host", nbsp + "mx.example.org" + ideographic},
                                                       {"smtp_port", em_space + "2525" + nbsp},
                                                       {"smtp_user", ideographic + "alice@example.test" + nbsp},
                                                       {"smtp_pass", nbsp + "pass" + nbsp + "word" + em_space},
                                                       {"mail_to", em_space + "bob@example.test" + nbsp}});
  EXPECT_EQ(wide.host, "mx.example.org");
  EXPECT_EQ(wide.port, 2525);
  EXPECT_EQ(wide.user, "alice@example.test");
  // The no-break space inside the password stays.
  EXPECT_EQ(wide.password, "pass" + nbsp + "word");
  EXPECT_EQ(wide.mail_to, "bob@example.test");

  // A null user and missing keys give empty strings, not an error.
  const EmailSender empty = EmailSender::from_settings({{"smtp_user", nullptr}});
  EXPECT_EQ(empty.user, "");
  EXPECT_EQ(empty.password, "");
  EXPECT_EQ(empty.mail_to, "");
}

TEST(EmailSender, FromSettingsRefusesPortThatIsNoWholeNumber) {
  // Each of these is refused, with an error that names smtp_port: letters, an inner blank, a
  // fraction written as text, a boolean, an array, and digits beyond the range of int. A JSON
  // floating-point port is accepted, as the row with 587.9 above shows.
  const Json bad[] = {"abc", "58 7", "5.5", true, Json::array({587}), "99999999999999999999"};
  for (const Json& port : bad) {
    SCOPED_TRACE(port.dump());
    EXPECT_THAT([&] { (void)EmailSender::from_settings({{"smtp_port", port}}); },
                ThrowsMessage<Error>(HasSubstr("smtp_port")));
  }
  EXPECT_THROW((void)EmailSender::from_settings({{"smtp_host", 42}}), Error);
  // A host that is not a string, and settings that are not an object, also throw. The 1 MiB port
  // below is quoted as its first 299 characters plus a three-byte mark.
  EXPECT_THROW((void)EmailSender::from_settings(Json::array()), Error);
  // A long value read from the settings file is quoted cut.
  EXPECT_THAT([&] { (void)EmailSender::from_settings({{"smtp_port", std::string(1024 * 1024, 'x')}}); },
              ThrowsMessage<Error>(::testing::StrEq("settings: smtp_port is not a whole number: \"" +
                                                    std::string(299, 'x') + "\xE2\x80\xA6")));
}

// ---------------------------------------------------------------------------
// send, against a real SMTP server

TEST(EmailSender, DeliversOverImplicitTls) {
  Peer peer;
  SmtpServer server(peer.options(Tls::Implicit));
  // The body's LF line ends must arrive as CRLF.
  peer.sender(server, true).send("Trade BUY", "line one\nline two\n");

  // A single recipient gives a single RCPT, and PLAIN is used when the server offers it.
  EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"));
  const auto commands = server.commands();
  EXPECT_TRUE(all_in_tls(server.lines()));
  // The client names itself by an address literal in EHLO.
  EXPECT_EQ(commands[0].text, "EHLO [127.0.0.1]");
  EXPECT_EQ(commands[2].text, "MAIL FROM:<alice@example.test>");
  EXPECT_EQ(commands[3].text, "RCPT TO:<bob@example.test>");
  ASSERT_EQ(server.logins().size(), 1U);
  EXPECT_EQ(server.logins()[0].mechanism, "PLAIN");
  EXPECT_EQ(server.logins()[0].login, USER);
  EXPECT_EQ(server.logins()[0].password, PASSWORD);

  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  EXPECT_EQ(deliveries[0].mail_from, USER);
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bob@example.test"));
  // The headers come in this order. A body of plain ASCII is sent as 7bit.
  EXPECT_EQ(deliveries[0].data,
            "Subject: Trade BUY\r\n"
            "From: alice@example.test\r\n"
            "To: bob@example.test\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=\"utf-8\"\r\n"
            "Content-Transfer-Encoding: 7bit\r\n"
            "\r\n"
            "line one\r\n"
            "line two\r\n");
}

TEST(EmailSender, VerifiesTheDnsNameOfTheCertificate) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  // The certificate names "localhost", and the sender connects by that same name, so a DNS-name
  // match is accepted.
  options.cert = peer.ca.issue("localhost");
  SmtpServer server(options);
  peer.sender(server, true, "bob@example.test", PASSWORD, "localhost").send("Hi", "Hello\n");
  EXPECT_EQ(server.deliveries().size(), 1U);
}

TEST(EmailSender, DeliversOverStartTlsWithEhloAgainInsideTls) {
  Peer peer;
  SmtpServer server(peer.options(Tls::StartTls));
  peer.sender(server, false).send("Hi", "Hello\n");

  const auto commands = server.commands();
  // Eight commands are expected: EHLO and STARTTLS in the clear, then EHLO again inside TLS before
  // AUTH.
  ASSERT_EQ(commands.size(), 8U);
  const std::pair<bool, std::string> expected[] = {
      {false, "EHLO [127.0.0.1]"}, {false, "STARTTLS"}, {true, "EHLO [127.0.0.1]"}, {true, "AUTH"},
      {true, "MAIL"},              {true, "RCPT"},      {true, "DATA"},             {true, "QUIT"}};
  for (size_t i = 0; i < commands.size(); ++i) {
    SCOPED_TRACE(commands[i].text);
    EXPECT_EQ(commands[i].tls, expected[i].first);
    // rfind from position 0 checks the prefix, because AUTH, MAIL and RCPT carry arguments.
    EXPECT_EQ(commands[i].text.rfind(expected[i].second, 0), 0U);
  }
  // Nothing but EHLO and STARTTLS crossed the wire unencrypted.
  EXPECT_EQ(server.received_in_clear(), "EHLO [127.0.0.1]\r\nSTARTTLS\r\n");
  EXPECT_EQ(server.deliveries().size(), 1U);
}

TEST(EmailSender, ServerWithoutStartTlsGetsNothingInTheClear) {
  Peer peer;
  SmtpServer server(peer.options(Tls::None));  // offers AUTH in the clear instead
  // The client gives up rather than authenticate in the clear.
  EXPECT_THAT(send_error(peer.sender(server, false)), HasSubstr("STARTTLS"));

  EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "QUIT"));
  // Only EHLO and QUIT were sent in the clear; no credentials went out.
  EXPECT_EQ(server.received_in_clear(), "EHLO [127.0.0.1]\r\nQUIT\r\n");
  EXPECT_THAT(server.logins(), IsEmpty());
  EXPECT_THAT(server.deliveries(), IsEmpty());
}

TEST(EmailSender, RefusesCertificateThatIsUntrustedOrNamesAnotherHost) {
  struct Case {
    const char* label;
    Tls tls;
    const char* cert_name;
    bool other_ca;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"implicit, untrusted", Tls::Implicit, "127.0.0.1", true, "127.0.0.1", "unable to get local issuer"},
      {"implicit, other address", Tls::Implicit, "mail.example.test", false, "127.0.0.1", "IP address mismatch"},
      {"implicit, other name", Tls::Implicit, "127.0.0.1", false, "localhost", "hostname mismatch"},
      {"STARTTLS, untrusted", Tls::StartTls, "127.0.0.1", true, "127.0.0.1", "unable to get local issuer"},
      {"STARTTLS, other address", Tls::StartTls, "mail.example.test", false, "127.0.0.1", "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer;
    TestCa stranger("Stranger CA");
    SmtpServerOptions options = peer.options(c.tls);
    // The stranger CA is not in the sender's CA file.
    options.cert = (c.other_ca ? stranger : peer.ca).issue(c.cert_name);
    SmtpServer server(options);
    const bool secure = c.tls == Tls::Implicit;
    EXPECT_THAT(send_error(peer.sender(server, secure, "bob@example.test", PASSWORD, c.host)),
                AllOf(HasSubstr("certificate verify failed"), HasSubstr(c.expected)));
    EXPECT_THAT(server.logins(), IsEmpty());
    EXPECT_THAT(server.deliveries(), IsEmpty());
    // With implicit TLS the failed handshake means the server never counts a connection. With
    // STARTTLS only EHLO and STARTTLS arrive, and nothing follows the failed upgrade.
    if (secure) {
      EXPECT_EQ(server.connections(), 0);  // the handshake never completed
    } else {
      EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "STARTTLS"));
    }
  }
}

TEST(EmailSender, WrongPasswordFailsWithTheServerReplyAndStillQuits) {
  for (const char* mechanism : {"PLAIN", "LOGIN"}) {
    SCOPED_TRACE(mechanism);
    Peer peer;
    SmtpServerOptions options = peer.options(Tls::Implicit);
    // With PLAIN excluded the client has to use LOGIN.
    if (std::string(mechanism) == "LOGIN") options.exclude_mechanisms = {"PLAIN"};
    SmtpServer server(options);
    const std::string wrong = "wrong horse battery";
    const std::string error = send_error(peer.sender(server, true, "bob@example.test", wrong));

    EXPECT_THAT(error, HasSubstr("535 5.7.8 Authentication credentials invalid"));
    // The error must not show the password in plain form or in either encoded form: PLAIN's token
    // of NUL, user, NUL and password, or the password alone as LOGIN sends it.
    EXPECT_THAT(error, Not(HasSubstr(wrong)));
    EXPECT_THAT(error, Not(HasSubstr(base64_encode(std::string(1, '\0') + USER + '\0' + wrong))));
    EXPECT_THAT(error, Not(HasSubstr(base64_encode(wrong))));
    ASSERT_EQ(server.logins().size(), 1U);
    EXPECT_EQ(server.logins()[0].mechanism, mechanism);
    // The server did receive the wrong password, so authentication ran and failed on the server's
    // side.
    EXPECT_EQ(server.logins()[0].password, wrong);
    // QUIT is still sent after the failed AUTH.
    EXPECT_EQ(server.verbs().back(), "QUIT");
    EXPECT_THAT(server.deliveries(), IsEmpty());
  }
}

TEST(EmailSender, FailsWhenTheServerOffersNoAuthentication) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  options.offer_auth = false;  // would accept MAIL without a login
  SmtpServer server(options);
  // The client will not send mail without logging in, even where the server would take it.
  EXPECT_THAT(send_error(peer.sender(server, true)), HasSubstr("no authentication"));
  EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "QUIT"));
  EXPECT_THAT(server.deliveries(), IsEmpty());
}

TEST(EmailSender, DeliversOneMessageToEveryRecipientOfTheToHeader) {
  Peer peer;
  SmtpServer server(peer.options(Tls::Implicit));
  const std::string to = "bob@example.test, Carol Smith <carol@example.test>";
  // The To header mixes a bare address and one with a display name.
  peer.sender(server, true, to).send("Hi", "Hello\n");

  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  // RCPT gets bare addresses, while the To header keeps the text as given.
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bob@example.test", "carol@example.test"));
  EXPECT_EQ(deliveries[0].to, to);
}

TEST(EmailSender, SucceedsWhenOnlySomeRecipientsAreRefused) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  options.refuse_rcpt = {"carol@example.test"};
  SmtpServer server(options);
  peer.sender(server, true, "carol@example.test, bob@example.test").send("Hi", "Hello\n");

  // Each address gets its own RCPT, and a refused one does not stop the rest.
  EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"));
  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  // The message goes only to the accepted recipient.
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bob@example.test"));
}

TEST(EmailSender, FailsWhenEveryRecipientIsRefused) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  options.refuse_rcpt = {"carol@example.test", "bob@example.test"};
  SmtpServer server(options);
  const std::string error = send_error(peer.sender(server, true, "carol@example.test, bob@example.test"));

  // When every recipient is refused there is no DATA, and the error quotes each refusal.
  EXPECT_THAT(error, HasSubstr("550 5.1.1 <carol@example.test>: mailbox unavailable"));
  EXPECT_THAT(error, HasSubstr("550 5.1.1 <bob@example.test>: mailbox unavailable"));
  EXPECT_THAT(server.verbs(), ElementsAre("EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "QUIT"));
  EXPECT_THAT(server.deliveries(), IsEmpty());
}

TEST(EmailSender, QuitAnsweredOtherThan221FailsEvenAfterDelivery) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  options.quit_reply = "500 5.5.1 no goodbyes today";
  SmtpServer server(options);
  // The message was delivered, yet the unexpected QUIT reply still fails the send.
  EXPECT_THAT(send_error(peer.sender(server, true)), HasSubstr("500 5.5.1 no goodbyes today"));
  EXPECT_EQ(server.deliveries().size(), 1U);
}

TEST(EmailSender, RefusedSenderOrMessageFailsWithTheServerReplyAndStillQuits) {
  struct Case {
    const char* label;
    bool refuse_sender;
    const char* reply;
    std::vector<std::string> verbs;
  };
  const Case cases[] = {
      {"sender refused", true, "553 5.7.1 <alice@example.test>: sender not owned by user",
       {"EHLO", "AUTH", "MAIL", "QUIT"}},
      {"message refused", false, "554 5.6.0 message content rejected",
       {"EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer;
    SmtpServerOptions options = peer.options(Tls::Implicit);
    (c.refuse_sender ? options.mail_reply : options.data_reply) = c.reply;
    SmtpServer server(options);
    EXPECT_THAT(send_error(peer.sender(server, true)), HasSubstr(c.reply));
    EXPECT_EQ(server.verbs(), c.verbs);
    EXPECT_THAT(server.deliveries(), IsEmpty());
  }
}

TEST(EmailSender, ALongServerReplyIsQuotedCut) {
  Peer peer;
  SmtpServerOptions options = peer.options(Tls::Implicit);
  options.mail_reply = "553 " + std::string(4000, 'x');
  SmtpServer server(options);
  // The 4004-character reply is quoted after the step name, as its first 300 characters (the code
  // and 296 x) and a three-byte mark.
  EXPECT_EQ(send_error(peer.sender(server, true)), "SMTP MAIL FROM: 553 " + std::string(296, 'x') + "\xE2\x80\xA6");
}

TEST(EmailSender, ServerThatHangsUpOnQuitAfterAcceptingTheMessageIsNoFailure) {
  for (const Tls tls : {Tls::Implicit, Tls::StartTls}) {
    SCOPED_TRACE(tls == Tls::Implicit ? "implicit" : "STARTTLS");
    Peer peer;
    SmtpServerOptions options = peer.options(tls);
    options.quit_hang_up = true;
    SmtpServer server(options);
    // The server accepted the message and then hung up on QUIT. The send still succeeds.
    peer.sender(server, tls == Tls::Implicit).send("Hi", "Hello\n");
    EXPECT_EQ(server.verbs().back(), "QUIT");
    EXPECT_EQ(server.deliveries().size(), 1U);
  }
}

TEST(EmailSender, GreetingOtherThan220FailsWithoutQuit) {
  for (const Tls tls : {Tls::Implicit, Tls::StartTls}) {
    SCOPED_TRACE(tls == Tls::Implicit ? "implicit" : "STARTTLS");
    Peer peer;
    SmtpServerOptions options = peer.options(tls);
    options.greeting = "554 5.3.2 no service for you";
    SmtpServer server(options);
    EXPECT_THAT(send_error(peer.sender(server, tls == Tls::Implicit)), HasSubstr("554 5.3.2 no service for you"));
    // One connection was made, but not a single command was sent, not even QUIT.
    EXPECT_EQ(server.connections(), 1);
    EXPECT_THAT(server.lines(), IsEmpty());
  }
}

TEST(EmailSender, SilentServerTimesOut) {
  for (const bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "implicit TLS" : "STARTTLS");
    Peer peer;
    // Tls::None with silent means no greeting and no TLS answer. With secure the wait is in the
    // handshake; without it the wait is for the greeting.
    SmtpServerOptions options = peer.options(Tls::None);
    options.silent = true;
    SmtpServer server(options);
    const auto sender =
        peer.sender(server, secure, "bob@example.test", PASSWORD, "127.0.0.1", std::chrono::milliseconds(300));
    // The per-wait limit of 300 ms ends each of the two waits.
    EXPECT_THAT(send_error(sender), HasSubstr("timed out after 300 ms"));
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(EmailSender, StepThatTimesOutAfterTheGreetingStillEndsWithQuit) {
  for (const Tls tls : {Tls::Implicit, Tls::StartTls}) {
    SCOPED_TRACE(tls == Tls::Implicit ? "implicit" : "STARTTLS");
    Peer peer;
    SmtpServerOptions options = peer.options(tls);
    options.stall_mail = true;  // MAIL FROM is never answered
    SmtpServer server(options);
    const auto sender = peer.sender(server, tls == Tls::Implicit, "bob@example.test", PASSWORD, "127.0.0.1",
                                    std::chrono::milliseconds(500));
    // The error names the step that waited.
    EXPECT_THAT(send_error(sender), AllOf(HasSubstr("MAIL FROM"), HasSubstr("timed out after 500 ms")));
    EXPECT_EQ(server.verbs().back(), "QUIT");
    // QUIT is sent inside TLS in both modes, since in STARTTLS mode MAIL comes only after the
    // upgrade.
    EXPECT_TRUE(server.lines().back().tls);
    EXPECT_THAT(server.deliveries(), IsEmpty());
  }
}

// Each wait may take as long as it likes below, so only the limit of the whole send
// can end these dialogues.
TEST(EmailSender, AServerThatDripsOrStallsIsEndedByTheLimitOfTheWholeSend) {
  enum class Fault { DripGreeting, SilentHandshake, StallMail };
  struct Case {
    const char* label;
    Tls tls;
    bool secure;
    Fault fault;
    const char* step;
  };
  const Case cases[] = {
      {"greeting dripped inside TLS", Tls::Implicit, true, Fault::DripGreeting, "SMTP greeting: "},
      {"greeting dripped before STARTTLS", Tls::StartTls, false, Fault::DripGreeting, "SMTP greeting: "},
      {"TLS handshake never answered", Tls::None, true, Fault::SilentHandshake, "SMTP TLS: TLS handshake"},
      {"MAIL FROM never answered", Tls::Implicit, true, Fault::StallMail, "SMTP MAIL FROM: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Peer peer;
    SmtpServerOptions options = peer.options(c.tls);
    switch (c.fault) {
      case Fault::DripGreeting:
        // Each line arrives well within the per-wait limit, so only the total limit can end the
        // dialogue.
        options.drip_greeting = std::chrono::milliseconds(500);  // one line of a 220 reply every 0.5 s
        break;
      case Fault::SilentHandshake:
        options.silent = true;
        break;
      case Fault::StallMail:
        options.stall_mail = true;
        break;
    }
    SmtpServer server(options);
    // The limit per wait is 10 minutes, so only the 1500 ms limit for the whole send can end these
    // dialogues. Its error names the step where the time ran out.
    const SmtpOptions smtp{std::chrono::minutes(10), peer.ca.ca_file(), std::chrono::milliseconds(1500)};
    const EmailSender sender("127.0.0.1", server.port(), c.secure, USER, PASSWORD, "bob@example.test", smtp);
    EXPECT_THAT(send_error(sender),
                AllOf(HasSubstr(c.step), HasSubstr("ran past the 1500 ms allowed for the whole connection")));
    // The one connection was made and has been closed.
    EXPECT_EQ(server.connections(), 1);  // and it has ended
    EXPECT_THAT(server.deliveries(), IsEmpty());
    // Past the greeting the dialogue still ends with QUIT, sent without waiting.
    if (c.fault == Fault::StallMail) {
      EXPECT_EQ(server.verbs().back(), "QUIT");
    }
  }
}

TEST(EmailSender, RefusesHeadersThatWouldChangeTheDialogueBeforeAnyConnection) {
  struct Case {
    const char* label;
    std::string subject;
    std::string user;
    std::string mail_to;
    const char* header;
    const char* expected;
  };
  constexpr const char* BREAK = "line break";
  constexpr const char* BLANK = "white space, \"<\" or \">\"";
  // A CR or LF in Subject, From or To could add header lines or SMTP commands. White space, "<" or
  // ">" inside an address could add parameters to MAIL FROM or RCPT TO. The error names the header
  // and which rule was broken.
  const Case cases[] = {
      {"CR LF in the subject", "Hi\r\nBcc: eve@example.test", USER, "bob@example.test", "Subject", BREAK},
      {"LF in the subject", "Hi\nthere", USER, "bob@example.test", "Subject", BREAK},
      {"CR in the subject", "Hi\rthere", USER, "bob@example.test", "Subject", BREAK},
      {"LF in the From address", "Hi", "alice@example.test\nBcc: eve@example.test", "bob@example.test", "From", BREAK},
      {"CR LF in the To address", "Hi", USER, "bob@example.test\r\nRCPT TO:<eve@example.test>", "To", BREAK},
      // Each of these would add parameters to MAIL FROM or RCPT TO.
      {"'>' and a parameter after the From address", "Hi", "a@x.org> SIZE=1", "bob@example.test", "From", BLANK},
      {"'>' and a parameter after a To address", "Hi", USER, "carol@example.test, bob@example.test> NOTIFY=SUCCESS",
       "To", BLANK},
      {"'>' inside the To address", "Hi", USER, "bob>@example.test", "To", BLANK},
      {"blank inside angle brackets", "Hi", "Alice <alice @example.test>", "bob@example.test", "From", BLANK},
      {"tab in the From address", "Hi", "alice@example.test\tSIZE=1", "bob@example.test", "From", BLANK},
      {"form feed in the To address", "Hi", USER, "bob@example.test\fNOTIFY=NEVER", "To", BLANK},
  };
  // The listener never accepts, so any connection attempt would stay in its queue.
  Listener listener;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const EmailSender sender("127.0.0.1", listener.port(), false, c.user, PASSWORD, c.mail_to);
    EXPECT_THAT(send_error(sender, c.subject), AllOf(HasSubstr(c.header), HasSubstr(c.expected)));
  }
  // No case made so much as a connection attempt, so each check runs before connecting.
  EXPECT_FALSE(listener.was_connected());

  // Blanks and angle brackets around an address, and in its display name, stay allowed.
  Peer peer;
  SmtpServer server(peer.options(Tls::Implicit));
  // Blanks inside the display name, and blanks around the address and its brackets, are accepted.
  // RCPT still gets the bare addresses.
  peer.sender(server, true, " Bob  Smith < bob@example.test >, carol@example.test ").send("Hi", "Hello\n");
  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bob@example.test", "carol@example.test"));
}

TEST(EmailSender, EmptyHostFailsWithoutConnecting) {
  // custom with no smtp_host leaves the host empty, and send fails on that before connecting.
  const EmailSender sender = EmailSender::from_settings({{"email_provider", "custom"}, {"mail_to", "bob@example.test"}});
  EXPECT_THAT(send_error(sender), HasSubstr("no server host"));
}

// The host comes from the settings and is quoted by the connection's errors: cut as
// every other outside text. A name under "invalid" is answered at once, without a lookup.
TEST(EmailSender, ALongHostIsQuotedCutInTheConnectionError) {
  // The whole name is 100000 characters long.
  const std::string host = std::string(100'000 - 8, 'm') + ".invalid";
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure);
    const EmailSender sender = EmailSender::from_settings({{"email_provider", "custom"},
                                                          {"smtp_host", host},
                                                          {"smtp_port", 2525},
                                                          {"smtp_secure", secure},
                                                          {"mail_to", "bob@example.test"}});
    const std::string error = send_error(sender);
    // The quoted host keeps its first 300 characters and a three-byte mark, and the whole error
    // stays under 400 characters.
    EXPECT_THAT(error, ::testing::StartsWith("SMTP connect: cannot resolve " + std::string(300, 'm') + "\xE2\x80\xA6: "));
    EXPECT_LT(error.size(), 400U);
  }
}

TEST(EmailSender, NonAsciiSubjectAndBodyArriveIntact) {
  Peer peer;
  SmtpServer server(peer.options(Tls::StartTls));
  const std::string subject = "Korvex \xE2\x80\x94 BUY BTCUSDC";  // with an em dash
  const std::string body = "Prezzo: 97\xE2\x80\xAF" "000 \xE2\x82\xAC\n.\n..dots stay\nend";
  // The recipient has a non-ASCII display name.
  peer.sender(server, false, "Bj\xC3\xB6rn <bjorn@example.test>").send(subject, body);

  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  // A non-ASCII subject goes as a UTF-8 base64 encoded word. The display name is encoded the same
  // way, with the address left plain. The body switches from 7bit to base64.
  EXPECT_THAT(deliveries[0].data, HasSubstr("Subject: =?utf-8?b?S29ydmV4IOKAlCBCVVkgQlRDVVNEQw==?=\r\n"));
  EXPECT_THAT(deliveries[0].data, HasSubstr("To: =?utf-8?b?QmrDtnJu?= <bjorn@example.test>\r\n"));
  EXPECT_THAT(deliveries[0].data, HasSubstr("Content-Transfer-Encoding: base64\r\n"));
  // As an independent reader decodes it:
  EXPECT_EQ(deliveries[0].subject, subject);
  EXPECT_EQ(deliveries[0].to, "Bj\xC3\xB6rn <bjorn@example.test>");
  // The body arrives with a newline added after its last line.
  EXPECT_EQ(deliveries[0].body, body + "\n");
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bjorn@example.test"));
}

TEST(EmailSender, DotLinesOfAnAsciiBodyAreStuffed) {
  Peer peer;
  SmtpServer server(peer.options(Tls::Implicit));
  // The body opens with a line holding only a dot, which would otherwise end DATA.
  peer.sender(server, true).send("Hi", ".\n.hidden\nlast");
  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1U);
  // The delivered data holds every line as given, so the lone dot did not end the message early.
  EXPECT_THAT(deliveries[0].data, HasSubstr("7bit\r\n\r\n.\r\n.hidden\r\nlast\r\n"));
  EXPECT_EQ(deliveries[0].body, ".\n.hidden\nlast\n");
}

}  // namespace
}  // namespace korvex
