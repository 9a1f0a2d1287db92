// Names table-driven test cases after their `name` field, in test names and in messages.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}

// In the unnamed namespace, which holds the test files' case records: GoogleTest's printer
// finds it there by argument-dependent lookup. A case without a `name` has its own PrintTo.
namespace {

template <typename Case>
  requires requires(const Case& c, std::ostream& os) { os << c.name; }
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

}  // namespace
