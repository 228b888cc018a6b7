#pragma once
// The one error type of the program: every failure carries a readable text.
// Secrets never go into the text.

#include <stdexcept>
#include <string>

namespace korvex {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvex
