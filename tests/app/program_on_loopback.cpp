// The program exactly as korvex_helmsman runs it, but with the signal site and the
// exchange on loopback fakes given on the command line:
//   korvex_helmsman_on_loopback <signal site origin> <exchange origin>
// Built only with the tests, for the end-to-end tests and the benchmark. It refuses
// any origin that is not plain HTTP on 127.0.0.1.
#include "app/program.hpp"

#include <cstdio>
#include <string>

namespace {
bool loopback_origin(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.rfind(prefix, 0) != 0 || url.size() == prefix.size()) return false;
  for (char c : url.substr(prefix.size())) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !loopback_origin(argv[1]) || !loopback_origin(argv[2])) {
    std::fprintf(stderr, "usage: %s http://127.0.0.1:<site port> http://127.0.0.1:<exchange port>\n", argv[0]);
    return 2;
  }
  korvex::ProgramConfig config;
  config.site_base_url = argv[1];
  config.exchange.base_url = argv[2];
  korvex::program_main(config);
}
