/*
 * Exercises error chains and the propagation macros through small helpers that fail on demand.
 * Half rejects odd numbers, and the two Quarter variants call it twice, so the input picks which
 * step fails: 8 passes both, 6 fails in the second, 5 in the first.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmar::base {
namespace {

const ErrorKind kErrTestNotFound{"not found"};

Result<int> Half(int v) {
  if (v % 2 != 0) return Error::New("odd");
  return v / 2;
}

Result<int> Quarter(int v) {
  int h = VELMAR_TRY(Half(v));
  return VELMAR_TRY(Half(h));
}

Error Check(bool fail) {
  if (fail) return Error::Of(kErrTestNotFound);
  return Error();
}

Error Outer(bool fail) {
  VELMAR_RETURN_IF_ERROR(Check(fail));
  return Error();
}

Result<int> QuarterWrapped(int v) {
  int h = VELMAR_TRY_WRAP(Half(v), "quarter: first half");
  return VELMAR_TRY_WRAP(Half(h), "quarter: second half");
}

Error OuterWrapped(bool fail) {
  VELMAR_RETURN_IF_ERROR_WRAP(Check(fail), "outer: check");
  return Error();
}

TEST(Error, WrapChainsTextAndKind) {
  Error base = Error::Of(kErrTestNotFound, "store: agent run not found");
  Error wrapped = Error::Wrap("server: load", Error::Wrap("store: get agent run", base));
  EXPECT_EQ(wrapped.Message(), "server: load: store: get agent run: store: agent run not found");
  EXPECT_TRUE(wrapped.Is(kErrTestNotFound));
  EXPECT_FALSE(wrapped.Is(kErrClosed));
  // Two Cause calls pass both wraps and reach base, whose text has no prefix added.
  EXPECT_EQ(wrapped.Cause().Cause().Message(), "store: agent run not found");
  EXPECT_TRUE(Error::Wrap("x", Error()).ok());
  Error custom = Error::WithCause("mcp: server \"a\" failed (" + base.Message() + ")", base);
  EXPECT_TRUE(custom.Is(kErrTestNotFound));
  EXPECT_EQ(Error::Of(kErrCanceled).Message(), "context canceled");
  Error classified = Error::OfWithCause(kErrTestNotFound, "cli: cancelled", Error::Of(kErrCanceled));
  EXPECT_EQ(classified.Message(), "cli: cancelled");
  // The outer kind does not hide the inner one: Kind reads just the outer link, while Is goes on
  // to the cause.
  EXPECT_EQ(classified.Kind(), &kErrTestNotFound);
  EXPECT_TRUE(classified.Is(kErrCanceled));
}

TEST(Error, TryAndReturnIfErrorPropagate) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
  EXPECT_TRUE(Outer(true).Is(kErrTestNotFound));
  EXPECT_TRUE(Outer(false).ok());
  // A value and an error together: ok() follows the error alone, so the value stays readable
  // although ok() is false.
  Result<int> partial(3, Error::New("partial"));
  EXPECT_TRUE(partial.has_value());
  EXPECT_FALSE(partial.ok());
  EXPECT_EQ(*partial, 3);
  EXPECT_EQ(VELMAR_MUST(Half(4)).value(), 2);
}

TEST(Error, TryWrapAddsItsContext) {
  EXPECT_EQ(*QuarterWrapped(8), 2);
  EXPECT_EQ(QuarterWrapped(6).error().Message(), "quarter: second half: odd");
  EXPECT_EQ(QuarterWrapped(5).error().Message(), "quarter: first half: odd");
  EXPECT_EQ(OuterWrapped(true).Message(), "outer: check: not found");
  EXPECT_TRUE(OuterWrapped(true).Is(kErrTestNotFound));
  EXPECT_TRUE(OuterWrapped(false).ok());
}

}  // namespace
}  // namespace velmar::base
