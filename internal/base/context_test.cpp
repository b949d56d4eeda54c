#include "base/context.h"
#include <gtest/gtest.h>
using namespace velmar::base;
TEST(Context, Basic) { auto c = WithCancel(Context()); EXPECT_FALSE(c.ctx.Done()); c.cancel(); EXPECT_EQ(c.ctx.Err().Message(), "context canceled"); }
