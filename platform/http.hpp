#pragma once
// HTTP(S) requests over libcurl. No curl type leaks out of this header.
//
// Rules that hold for every request:
// - only https URLs, except plain http to a loopback address (127.0.0.0/8, ::1,
//   "localhost"), which only tests use;
// - the server certificate and its host name are always verified;
// - redirects are never followed and no proxy is used;
// - HTTP/1.1, so that the reason phrase of the status line exists;
// - GET connections are kept alive and reused by later requests from any thread;
// - a request that changes something (POST, DELETE) goes out on a connection of its
//   own, opened for it and closed after it, so that it is never sent twice;
// - an answer's body is bounded while it is received (Request::max_body).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The largest answer body taken by default (the exchange's answers and the chart's).
inline constexpr std::size_t MAX_ANSWER_BYTES = 16U * 1024U * 1024U;
/// The longest header line of an answer that libcurl takes (its CURL_MAX_HTTP_HEADER):
/// an answer with a longer one fails as a transport failure.
inline constexpr std::size_t MAX_HEADER_BYTES = 100U * 1024U;

struct Request {
  std::string method = "GET";  ///< "GET", "POST" (sent without a body) or "DELETE"
  std::string url;             ///< full URL, query included
  Headers headers;
  std::chrono::milliseconds timeout{10'000};  ///< bounds the whole call
  std::string ca_file;         ///< trusted CA bundle; empty means the system's
  std::size_t max_body = MAX_ANSWER_BYTES;  ///< a longer answer fails with "answer too large"
};

struct Response {
  long status = 0;
  std::string reason;  ///< reason phrase of the status line ("OK", "Bad Request")
  std::string body;
  /// Value of the answer's Retry-After header, blanks around it taken off; empty when
  /// it has none. Of several, the last; only the headers after the last status line count.
  std::string retry_after = {};
};

/// Initialises libcurl once for the process. Call before any thread starts; later
/// calls do nothing.
void global_init();

/// Closes every kept-alive connection that no request is using now.
void close_idle_connections();

/// Sends the request and returns the answer, whatever its status.
/// Throws korvex::Error for a refused URL or header, a transport failure
/// (connection, name resolution, TLS, time-out), or a body longer than
/// `request.max_body` ("answer too large", the transfer stopped as soon as it passed
/// the limit); the error text never holds the URL's query. A transport failure or a
/// body too large carries `RequestOutcome::Unknown`: the request may have reached the
/// server (a connection that never opened is not told apart from one lost later).
[[nodiscard]] Response perform(const Request& request);

/// The instant an HTTP-date names ("Sun, 06 Nov 1994 08:49:37 GMT", and the obsolete
/// forms libcurl also reads), in whole seconds since 1970-01-01T00:00:00Z. Nothing for
/// a text that is no date libcurl reads, one longer than any date (64 bytes), one with
/// a zero byte, or a time before 1970 (libcurl reads the very last second before it
/// as 0). Never throws.
[[nodiscard]] std::optional<std::int64_t> http_date_seconds(std::string_view text) noexcept;

/// Throws korvex::Error unless the status is 200, with the text
/// "<code> Client Error: <reason> for url: <url>" from 400 to 499, " Server Error: "
/// from 500 to 599 and " Unexpected Status: " for any other (a redirect, 204); the
/// reason and the URL are quoted as `clipped` cuts them, each without any of
/// `secrets` (taken out of the whole text before the cut).
void raise_unless_ok(const Response& response, const std::string& url, const std::vector<std::string>& secrets = {});

}  // namespace korvex::http
