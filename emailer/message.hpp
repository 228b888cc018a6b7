#pragma once
// The plain-text message an EmailSender delivers: headers encoded for the wire,
// the body in UTF-8, and the envelope taken from the From and To headers.

#include <string>
#include <string_view>
#include <vector>

namespace korvex::mail {

struct Address {
  std::string name;     ///< display name, quotes and escapes removed; may be empty
  std::string address;  ///< the addr-spec ("bob@example.com")
};

/// The members of an address-list header value ("Bob <bob@x.org>, carol@y.org"), in
/// order. Quoted names, comments and angle brackets are understood; empty members
/// are skipped.
[[nodiscard]] std::vector<Address> parse_address_list(std::string_view text);

struct Message {
  std::string envelope_from;               ///< the address of the From header
  std::vector<std::string> envelope_to;    ///< every address of the To header
  std::string text;  ///< headers, blank line and body, lines ending in CR LF, not dot-stuffed
};

/// Builds the message: "Subject", "From", "To", then MIME-Version 1.0 and a single
/// text/plain part in UTF-8 (7bit when the body is ASCII with lines of at most 78
/// characters, base64 otherwise). Header values holding characters outside
/// printable ASCII are written as RFC 2047 encoded words in UTF-8; long header lines
/// are folded. No Date and no Message-ID header.
/// Throws korvex::Error when a header value holds a line break, when an address
/// holds white space, "<" or ">" or a character that cannot go on the wire without
/// SMTPUTF8, or when the To header names no address.
[[nodiscard]] Message build_message(std::string_view subject, std::string_view from, std::string_view to,
                                    std::string_view body);

}  // namespace korvex::mail
