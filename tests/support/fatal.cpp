// The throwing fatal handler for in-process tests.
#include "tests/support/fatal.hpp"

#include "support/pm.hpp"

namespace {

// Throws instead of returning or ending the process, so that fatal_text can catch the message
// above the code that raised it.
void throw_fatal(const char* text) {
  throw FatalError{text};
}

}  // namespace

void install_throwing_handler() {
  pm_set_fatal_handler(throw_fatal);
}

std::string fatal_text(const std::function<void()>& body) {
  install_throwing_handler();
  try {
    body();
  } catch (const FatalError& error) {
    return error.text;
  }
  return "";
}
