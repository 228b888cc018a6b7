/*
 * Defines getaddrinfo with C linkage. When the program's look-ups reach this definition, which
 * invalid_names_answered_here checks by comparing the default symbol with it, names under
 * "invalid" fail at once with EAI_NONAME and are counted in g_lookups. Every other look-up goes to
 * the next definition, found through RTLD_NEXT.
 */
#include "support/invalid_names.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <atomic>

namespace korvex::testing {
namespace {

std::atomic<int> g_lookups{0};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool is_invalid_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  constexpr std::string_view kDomain = "invalid";
  if (name.size() < kDomain.size()) return false;
  const std::string_view tail = name.substr(name.size() - kDomain.size());
  for (std::size_t i = 0; i < kDomain.size(); ++i) {
    if (lower(tail[i]) != kDomain[i]) return false;
  }
  // Once the last seven letters match, the name must be exactly "invalid" or have a dot just
  // before them, so "x.invalid" passes and "notinvalid" does not.
  return name.size() == kDomain.size() || name[name.size() - kDomain.size() - 1] == '.';
}

bool invalid_names_answered_here() {
  return ::dlsym(RTLD_DEFAULT, "getaddrinfo") == reinterpret_cast<void*>(&::getaddrinfo);
}

int invalid_name_lookups() { return g_lookups.load(); }

}  // namespace korvex::testing

// Takes the place of the C library's function for the whole test program, the HTTP
// library's resolver thread included.
extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                           struct addrinfo** res) noexcept {
  if (node != nullptr && korvex::testing::is_invalid_name(node)) {
    korvex::testing::g_lookups.fetch_add(1);
    return EAI_NONAME;
  }
  using Lookup = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Resolved once, on the first call that gets this far, because a function-local static is
  // initialised only once, even across threads.
  static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
  if (next == nullptr) return EAI_FAIL;
  return next(node, service, hints, res);
}
