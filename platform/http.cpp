#include "platform/http.hpp"

#include "platform/error.hpp"
#include "platform/text.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string_view>

namespace korvex::http {

namespace {

std::once_flag g_curl_once;

// One easy handle per thread: its connection cache keeps TLS sessions alive
// across requests, so a new exchange client on the same thread reuses them.
struct EasyHandle {
  CURL* curl = nullptr;
  EasyHandle() : curl(curl_easy_init()) {}
  ~EasyHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;
};

thread_local std::unique_ptr<EasyHandle> t_handle;

CURL* thread_handle() {
  if (!t_handle) t_handle = std::make_unique<EasyHandle>();
  if (t_handle->curl == nullptr) throw Error("HTTP client could not be initialised");
  return t_handle->curl;
}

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

void check_url(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    throw Error("invalid URL");
  }
  const std::string scheme = ascii_lower(url_part(parsed.get(), CURLUPART_SCHEME));
  const std::string host = ascii_lower(url_part(parsed.get(), CURLUPART_HOST));
  if (host.empty()) throw Error("invalid URL: no host");
  if (scheme == "https") return;
  if (scheme == "http" && is_loopback_host(host)) return;
  throw Error("refused URL scheme '" + scheme + "': only https is allowed");
}

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Keeps the reason phrase of the last status line ("HTTP/1.1 400 Bad Request").
size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    auto* reason = static_cast<std::string*>(user);
    reason->clear();
    const size_t first = line.find(' ');
    const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) {
      *reason = std::string(trim_ascii(line.substr(second + 1)));
    }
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
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void close_thread_connections() { t_handle.reset(); }

Response perform(const Request& request) {
  global_init();
  check_url(request.url);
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

  CURL* curl = thread_handle();
  curl_easy_reset(curl);  // keeps the connection cache

  Response response;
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
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.reason);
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
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') text += std::string(": ") + errbuf;
    // Never let the query (which may hold a signature) travel in an error text.
    if (const size_t q = request.url.find('?'); q != std::string::npos) {
      const std::string query = request.url.substr(q + 1);
      for (size_t at = text.find(query); !query.empty() && at != std::string::npos; at = text.find(query)) {
        text.replace(at, query.size(), "...");
      }
    }
    throw Error(text);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

void raise_for_status(const Response& response, const std::string& url) {
  if (response.status >= 400 && response.status < 500) {
    throw Error(std::to_string(response.status) + " Client Error: " + response.reason + " for url: " + url);
  }
  if (response.status >= 500 && response.status < 600) {
    throw Error(std::to_string(response.status) + " Server Error: " + response.reason + " for url: " + url);
  }
}

}  // namespace korvex::http
