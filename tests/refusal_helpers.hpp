// The check that a decoder refused its input with the expected text and kind of error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "image/image.hpp"

namespace test_helpers {

// `expected` is the exact text, or a prefix when it ends in ": " (the rest names a detail the
// library words).
inline void expectRefused(const img::Decoded& d, const std::string& expected, ErrorKind kind) {
  EXPECT_FALSE(d.value.has_value());
  ASSERT_TRUE(d.error.has_value());
  if (expected.ends_with(": ")) {
    EXPECT_TRUE(d.error->text.starts_with(expected)) << d.error->text;
  } else {
    EXPECT_EQ(d.error->text, expected);
  }
  EXPECT_EQ(d.error->kind, kind) << d.error->text;
}

}  // namespace test_helpers
