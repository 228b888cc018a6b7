#pragma once
// The one error type of the program: every failure carries a readable text.
// Secrets never go into the text.

#include <stdexcept>
#include <string>

namespace korvex {

/// What a failed request to a server is known to have done there.
enum class RequestOutcome {
  /// Nothing is said: the failure is no request's, or one stopped before its request
  /// was sent, or a read's (which changes nothing).
  Unspecified,
  /// The server answered and refused the request: it took no effect.
  Refused,
  /// The request may have taken effect: the answer was lost, cut off, unreadable or
  /// a server error. A request that changes something must not simply be sent again.
  Unknown,
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  Error(const std::string& what, RequestOutcome outcome) : std::runtime_error(what), _outcome(outcome) {}

  /// What the failed request did at the server, as far as is known.
  [[nodiscard]] RequestOutcome outcome() const noexcept { return _outcome; }

 private:
  RequestOutcome _outcome = RequestOutcome::Unspecified;
};

}  // namespace korvex
