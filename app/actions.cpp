#include "app/main_window.hpp"

namespace korvex {

// START, STOP and the test e-mail act on the trading engine and the e-mail sender; they
// are filled in together with those.
void App::_start_trading() {}
void App::_stop_trading() {}
void App::_test_email() {}

}  // namespace korvex
