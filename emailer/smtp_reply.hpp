#pragma once
// The replies of an SMTP server: lines "NNN text" and "NNN-text" gathered into one
// reply, and what an EHLO reply offers.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::smtp {

/// Longest reply line taken, in bytes, and most lines in one reply.
inline constexpr std::size_t MAX_REPLY_LINE = 4096;
inline constexpr std::size_t MAX_REPLY_LINES = 200;

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  ///< the text of each line, after the code

  /// The code and the non-empty line texts, separated by blanks ("250 ok").
  [[nodiscard]] std::string text() const;
};

enum class ReplyLine {
  More,      ///< "NNN-text": the reply goes on
  Last,      ///< "NNN text" or "NNN": the reply is complete
  Malformed  ///< anything else; `reply` is then left as it was
};

/// Adds one line of a reply (without its line end) to `reply`. A line is malformed
/// when it does not begin with three digits followed by a blank, a hyphen or
/// nothing, when its code differs from the code of the reply's earlier lines, or
/// when the reply has MAX_REPLY_LINES lines already.
[[nodiscard]] ReplyLine add_reply_line(Reply& reply, std::string_view line);

/// The extensions an EHLO reply names (every line but the first): keyword, upper
/// case, to its parameters; a keyword named twice gets both parameter lists.
[[nodiscard]] std::map<std::string, std::string> extensions_of(const Reply& reply);

/// The mechanisms, upper case, that the AUTH extension lists; none without it.
[[nodiscard]] std::set<std::string> auth_mechanisms(const std::map<std::string, std::string>& extensions);

}  // namespace korvex::smtp
