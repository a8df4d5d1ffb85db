#pragma once
// The one check most store tests make of a failure: its kind and its exact text.

#include <string_view>

#include <gtest/gtest.h>

#include "util/result.h"

namespace brimvale::test {

template <typename T>
void expect_failure(const Result<T>& result, AppError::Kind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << "expected: " << text;
  EXPECT_EQ(result.error().kind, kind);
  EXPECT_EQ(result.error().text, text);
}

}  // namespace brimvale::test
