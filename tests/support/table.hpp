// Names table-driven test cases after their `name` field.
#pragma once

#include <gtest/gtest.h>

#include <string>

template <typename Case>
std::string case_name(const testing::TestParamInfo<Case>& row) {
  return row.param.name;
}
