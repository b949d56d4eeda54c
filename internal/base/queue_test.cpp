#include "base/bounded_queue.h"
#include "base/fifo_slots.h"
#include <gtest/gtest.h>
using namespace velmar::base;
TEST(Queue, Basic) { BoundedQueue<int> q(1); EXPECT_TRUE(q.TryPush(1)); EXPECT_FALSE(q.TryPush(2)); }
