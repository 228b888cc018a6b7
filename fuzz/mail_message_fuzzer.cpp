// Mail message building from a subject, From and To headers and a body. A message
// that is built goes on the wire as is: 7-bit text in CR LF lines, the Subject
// unfolds and decodes back to the subject, the body decodes back to the body (with CR
// LF line ends and a final one), and the envelope holds only printable addresses
// without white space or angle brackets.

#include "emailer/message.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

namespace {

std::optional<std::string> base64_decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned bits = 0;
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      unsigned v = 0;
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        ++padding;
      } else {
        const size_t at = kAlphabet.find(c);
        if (at == std::string_view::npos || padding != 0) return std::nullopt;
        v = static_cast<unsigned>(at);
      }
      bits = bits << 6 | v;
    }
    out += static_cast<char>(bits >> 16 & 0xFF);
    if (padding < 2) out += static_cast<char>(bits >> 8 & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return out;
}

/// Every line end made CR LF, and one added at the end when missing.
std::string crlf_lines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

/// A header's value with its folds (CR LF before a blank) taken out.
std::string unfolded(std::string_view header) {
  std::string value;
  for (size_t i = 0; i < header.size(); ++i) {
    if (header.compare(i, 2, "\r\n") == 0) {
      ++i;
    } else {
      value += header[i];
    }
  }
  return value;
}

/// The text of a value made of encoded words ("=?utf-8?b?...?=") separated by blanks.
std::optional<std::string> decoded_words(std::string_view value) {
  std::string decoded;
  while (!value.empty()) {
    const size_t blank = value.find(' ');
    const std::string_view word = value.substr(0, blank);
    value = blank == std::string_view::npos ? std::string_view() : value.substr(blank + 1);
    if (word.size() < 12 || word.rfind("=?utf-8?b?", 0) != 0 || word.substr(word.size() - 2) != "?=") {
      return std::nullopt;
    }
    const auto bytes = base64_decode(word.substr(10, word.size() - 12));
    if (!bytes) return std::nullopt;
    decoded += *bytes;
  }
  return decoded;
}

// An address that stays one word between "<" and ">" on a command line.
bool sendable(std::string_view address) {
  for (const char c : address) {
    if (c <= 0x20 || c > 0x7E || c == '<' || c == '>') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  FuzzedDataProvider input(data, size);
  const std::string subject = input.ConsumeRandomLengthString(2000);
  const std::string from = input.ConsumeRandomLengthString(300);
  const std::string to = input.ConsumeRandomLengthString(300);
  const std::string body = input.ConsumeRemainingBytesAsString();
  mail::Message message;
  try {
    message = mail::build_message(subject, from, to, body);
  } catch (const Error&) {
    return 0;  // a line break in a header, an address that cannot be sent, no recipient
  }
  const std::string& text = message.text;

  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c != 0 && c < 0x80, "a byte that is not 7-bit text");
    if (c == '\r') FUZZ_CHECK(i + 1 < text.size() && text[i + 1] == '\n', "a CR without LF");
    if (c == '\n') FUZZ_CHECK(i > 0 && text[i - 1] == '\r', "an LF without CR");
  }

  const size_t headers_end = text.find("\r\n\r\n");
  FUZZ_CHECK(headers_end != std::string::npos, text);
  const size_t subject_end = text.find("\r\nFrom: ");
  FUZZ_CHECK(text.rfind("Subject: ", 0) == 0 && subject_end != std::string::npos, text);
  const std::string_view subject_header = std::string_view(text).substr(9, subject_end - 9);
  const std::string subject_value = unfolded(subject_header);
  FUZZ_CHECK(subject_value == subject || decoded_words(subject_value) == subject, subject_value);
  for (size_t start = 0; start < subject_end;) {
    const size_t end = std::min(text.find("\r\n", start), subject_end);
    FUZZ_CHECK(end - start <= 998, "a Subject line longer than 998 characters");
    start = end + 2;
  }

  const std::string_view headers = std::string_view(text).substr(0, headers_end + 2);
  const std::string_view content = std::string_view(text).substr(headers_end + 4);
  if (headers.find("Content-Transfer-Encoding: 7bit\r\n") != std::string_view::npos) {
    FUZZ_CHECK(content == crlf_lines(body), "the 7-bit body differs from the body");
  } else {
    FUZZ_CHECK(headers.find("Content-Transfer-Encoding: base64\r\n") != std::string_view::npos, text);
    std::string joined;
    for (const char c : content) {
      if (c != '\r' && c != '\n') joined += c;
    }
    FUZZ_CHECK(base64_decode(joined) == crlf_lines(body), "the base64 body differs from the body");
  }

  FUZZ_CHECK(sendable(message.envelope_from), message.envelope_from);
  FUZZ_CHECK(!message.envelope_to.empty(), to);
  for (const std::string& address : message.envelope_to) {
    FUZZ_CHECK(!address.empty() && sendable(address), address);
  }
  return 0;
}
