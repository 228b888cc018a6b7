#pragma once
// Inputs from outside that once broke a reader, kept as plain files under
// tests/data/repro/ (the fuzz targets take them as seeds too).

#include "support/temp_dir.hpp"

#include <string>

namespace korvex::testing {

/// The bytes of tests/data/repro/<name>.
inline std::string repro_input(const std::string& name) {
  return read_bytes(std::filesystem::path(KORVEX_REPRO_DIR) / name);
}

}  // namespace korvex::testing
