// Running code that may end the run, and seeing the message it ended with.
#pragma once

#include <functional>
#include <string>

// Thrown by the test fatal handler with the message text, without the program prefix.
struct FatalError {
  std::string text;
};

// Installs the throwing fatal handler (once; it stays for the test program's life).
void install_throwing_handler();

// Runs `body`; returns the text of the fatal message that ended it, or "" when it returned.
std::string fatal_text(const std::function<void()>& body);
