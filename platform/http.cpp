#include "platform/http.hpp"

#include "platform/error.hpp"
#include "platform/host_name.hpp"
#include "platform/text.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>
#include <string_view>

namespace korvex::http {

static_assert(MAX_HEADER_BYTES == CURL_MAX_HTTP_HEADER, "the header cap is libcurl's");

namespace {

std::once_flag g_curl_once;

// TLS sessions and resolved names are shared by every handle, so a fresh connection
// resumes its TLS session instead of a full handshake. Each kind has its own lock.
struct Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

Share* g_share = nullptr;

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Share*>(user)->locks[data].lock();
}

void share_unlock(CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); }

void init_share() {
  auto* share = new Share;  // lives as long as the process: handles may use it up to the end
  share->handle = curl_share_init();
  if (share->handle != nullptr) {
    curl_share_setopt(share->handle, CURLSHOPT_LOCKFUNC, share_lock);
    curl_share_setopt(share->handle, CURLSHOPT_UNLOCKFUNC, share_unlock);
    curl_share_setopt(share->handle, CURLSHOPT_USERDATA, share);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  g_share = share;
}

// Idle easy handles, each with its own cache of kept-alive connections, filed under the
// origin they talk to. A request borrows one for its origin (or makes one) and gives it
// back afterwards, so requests from any thread, one after another, reuse a connection.
// A handle is only ever used by one thread at a time; connections are never shared by
// two transfers at once.
class HandlePool {
 public:
  static constexpr std::size_t MAX_IDLE_PER_ORIGIN = 4;

  CURL* take(const std::string& origin) {
    {
      std::lock_guard lock(_mutex);
      auto found = _idle.find(origin);
      if (found != _idle.end() && !found->second.empty()) {
        CURL* curl = found->second.back();
        found->second.pop_back();
        return curl;
      }
    }
    CURL* curl = curl_easy_init();
    if (curl == nullptr) throw Error("HTTP client could not be initialised");
    return curl;
  }

  void give_back(const std::string& origin, CURL* curl) {
    {
      std::lock_guard lock(_mutex);
      auto& idle = _idle[origin];
      if (idle.size() < MAX_IDLE_PER_ORIGIN) {
        idle.push_back(curl);
        return;
      }
    }
    curl_easy_cleanup(curl);
  }

  void close_idle() {
    std::map<std::string, std::vector<CURL*>> idle;
    {
      std::lock_guard lock(_mutex);
      idle.swap(_idle);
    }
    for (auto& [origin, handles] : idle) {
      for (CURL* curl : handles) curl_easy_cleanup(curl);
    }
  }

 private:
  std::mutex _mutex;
  std::map<std::string, std::vector<CURL*>> _idle;
};

HandlePool& pool() {
  static auto* instance = new HandlePool;  // never destroyed: worker threads may outlive main
  return *instance;
}

// Borrows a handle for one request and gives it back on every path out.
class BorrowedHandle {
 public:
  explicit BorrowedHandle(std::string origin) : _origin(std::move(origin)), _curl(pool().take(_origin)) {}
  ~BorrowedHandle() { pool().give_back(_origin, _curl); }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;
  [[nodiscard]] CURL* get() const { return _curl; }

 private:
  std::string _origin;
  CURL* _curl;
};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// Checks the URL and returns its origin ("scheme://host:port"), which files pooled handles.
std::string check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw Error("invalid URL");
  }
  const std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  const std::string host = ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
  if (host.empty()) throw Error("invalid URL: no host");
  // Names under "invalid" never resolve (RFC 6761): answer so at once, without asking
  // a name server.
  if (is_reserved_invalid_name(host)) throw Error("Could not resolve host: " + clipped(host));
  if (scheme != "https" && !(scheme == "http" && is_loopback_host(host))) {
    throw Error("refused URL scheme '" + scheme + "': only https is allowed");
  }
  std::string port = url_part(parsed.get(), CURLUPART_PORT);
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + host + ":" + port;
}

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Collects the answer's body and stops the transfer as soon as it would pass the limit,
// so an endless answer never fills memory.
struct BodySink {
  std::string* body;
  std::size_t limit;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  if (n > sink->limit - std::min(sink->limit, sink->body->size())) {
    sink->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  sink->body->append(data, n);
  return n;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 400 Bad Request") and the
// Retry-After value of the headers after it: an interim answer's headers do not count.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  auto* response = static_cast<Response*>(user);
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    response->reason.clear();
    response->retry_after.clear();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      response->reason = std::string(trim_ascii(line.substr(second + 1)));
    }
    return n;
  }
  constexpr std::string_view kRetryAfter = "retry-after";
  const size_t colon = line.find(':');
  if (colon != std::string_view::npos && ascii_lower(trim_ascii(line.substr(0, colon))) == kRetryAfter) {
    response->retry_after = std::string(trim_ascii(line.substr(colon + 1)));
  }
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) throw Error("out of memory building request headers");
    list = next;
  }
};

}  // namespace

void global_init() {
  std::call_once(g_curl_once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    init_share();
  });
}

void close_idle_connections() { pool().close_idle(); }

Response perform(const Request& request) {
  global_init();
  const std::string origin = check_url(request.url);
  if (request.method != "GET" && request.method != "POST" && request.method != "DELETE") {
    throw Error("unsupported HTTP method: " + request.method);
  }

  HeaderList headers;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_control_byte(name) || name.find(':') != std::string::npos || has_control_byte(value)) {
      throw Error("refused request header '" + (has_control_byte(name) ? std::string("?") : name) + "'");
    }
    headers.add(name + ": " + value);
  }
  // A POST carries no body here; tell curl not to invent a content type.
  if (request.method == "POST") headers.add("Content-Type:");

  Response response;
  BodySink sink{&response.body, request.max_body};
  BorrowedHandle handle(origin);
  CURL* curl = handle.get();
  curl_easy_reset(curl);  // keeps the connection cache
  if (g_share != nullptr && g_share->handle != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, g_share->handle);
  curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 1L);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (request.method != "GET") {
    // A request that changes something goes out on a connection of its own and never
    // on a kept one: when a kept connection turns out dead, curl would send the request
    // again on a new one, and the exchange would see (and fill) it twice. A fresh
    // connection that dies fails the call instead. It is closed afterwards.
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  }
  if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
  } else if (request.method == "DELETE") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode rc = curl_easy_perform(curl);
  // Drop pointers into this frame before returning.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  // From here on the request may have reached the server: what it did there is unknown.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) throw Error("answer too large", RequestOutcome::Unknown);
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    // Never let the query (which may hold a signature) travel in an error text.
    if (const size_t q = request.url.find('?'); q != std::string::npos) {
      const std::string query = request.url.substr(q + 1);
      if (!query.empty()) text = replace_all(text, query, "...");
    }
    throw Error(text, RequestOutcome::Unknown);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

std::optional<std::int64_t> http_date_seconds(std::string_view text) noexcept {
  // The longest HTTP-date ("Wednesday, 09-Nov-1994 08:49:37 GMT") is far shorter.
  constexpr std::size_t kLongestDate = 64;
  if (text.size() > kLongestDate || text.find('\0') != std::string_view::npos) return std::nullopt;
  char copy[kLongestDate + 1] = {};
  text.copy(copy, text.size());
  const time_t seconds = curl_getdate(copy, nullptr);
  if (seconds < 0) return std::nullopt;  // -1: no date curl reads
  return static_cast<std::int64_t>(seconds);
}

void raise_unless_ok(const Response& response, const std::string& url, const std::vector<std::string>& secrets) {
  if (response.status == 200) return;
  const char* kind = " Unexpected Status: ";
  if (response.status >= 400 && response.status < 500) kind = " Client Error: ";
  if (response.status >= 500 && response.status < 600) kind = " Server Error: ";
  // The reason phrase is the server's, and the URL may carry a pair the signal site named.
  throw Error(std::to_string(response.status) + kind + clipped(redacted(response.reason, secrets)) +
              " for url: " + clipped(redacted(url, secrets)));
}

}  // namespace korvex::http
