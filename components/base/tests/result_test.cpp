/*
 * Checks how errors travel and what a result can hold. A failure made in the innermost helper
 * passes through both early-return macros, one keeping the value and one discarding it, and must
 * arrive with its code and message unchanged.
 */
#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace base {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return invalid_input("not positive: " + std::to_string(v));
  return v;
}

Result<int> doubled(int v) {
  ORV_ASSIGN_OR_RETURN(int x, parse_positive(v));
  return x * 2;
}

Status check_both(int a, int b) {
  ORV_TRY(parse_positive(a));
  ORV_TRY(parse_positive(b));
  return {};
}

TEST(Result, EarlyReturnMacrosPassTheFirstErrorUp) {
  EXPECT_EQ(*doubled(4), 8);
  auto failed = doubled(-1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().code, ErrorCode::InvalidInput);
  EXPECT_EQ(failed.error().message, "not positive: -1");

  EXPECT_TRUE(check_both(1, 2).ok());
  // The first argument passes, so a message about 0 proves that the second check ran and that its
  // error was the one returned.
  auto second = check_both(1, 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, "not positive: 0");
}

TEST(Result, HoldsMoveOnlyValuesAndContextWrapsMessages) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(7);
  ASSERT_TRUE(r.ok());
  auto owned = std::move(r).value();
  EXPECT_EQ(*owned, 7);

  Error e = io_error("disk full").with_context("store: write settings.json");
  EXPECT_EQ(e.message, "store: write settings.json: disk full");
  EXPECT_EQ(e.code, ErrorCode::Io);
}

}  // namespace
}  // namespace base
