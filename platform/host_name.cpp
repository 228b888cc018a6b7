/*
 * Recognises the reserved name by matching the host's last label, after dropping one final dot.
 */
#include "platform/host_name.hpp"

namespace korvex {

bool is_reserved_invalid_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  constexpr std::string_view kDomain = "invalid";
  if (host.size() < kDomain.size() || host.substr(host.size() - kDomain.size()) != kDomain) return false;
  // The suffix must be the whole name or follow a dot: "a.invalid" is true, "xinvalid" false.
  return host.size() == kDomain.size() || host[host.size() - kDomain.size() - 1] == '.';
}

}  // namespace korvex
