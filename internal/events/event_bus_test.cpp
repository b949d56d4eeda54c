#include "events/event_bus.h"

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"

namespace velmar::events {
namespace {

Event MakeEvent(std::string type, std::string payload = "") {
  return NewEvent("agent-1", "", std::move(type), Payload(std::move(payload)));
}

std::vector<std::string> DrainTypes(Subscription& sub) {
  std::vector<std::string> types;
  while (auto ev = sub.TryReceive()) types.push_back(ev->type);
  return types;
}

TEST(EventBus, BufferSizesAndDrops) {
  struct Case {
    int buffer;
    size_t capacity;
  };
  for (Case c : {Case{0, 16}, Case{-5, 16}, Case{1, 1}, Case{2, 2}, Case{128, 128}}) {
    EventBus bus;
    auto sub = bus.Subscribe(c.buffer);
    EXPECT_EQ(sub->Capacity(), c.capacity) << c.buffer;
    const size_t published = c.capacity + 3;
    for (size_t i = 0; i < published; ++i) bus.Publish(MakeEvent("e" + std::to_string(i)));
    EXPECT_EQ(sub->Dropped(), 3u) << c.buffer;
    // The first events stay; the reader frees a slot and the next one fits again.
    auto first = sub->TryReceive();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->type, "e0");
    bus.Publish(MakeEvent("again"));
    EXPECT_EQ(sub->Dropped(), 3u);
    auto rest = DrainTypes(*sub);
    ASSERT_EQ(rest.size(), c.capacity);
    EXPECT_EQ(rest.back(), "again");
  }
}

TEST(EventBus, SinkRewritesOrFails) {
  EventBus bus;
  auto a = bus.Subscribe(4);
  auto b = bus.Subscribe(4);
  std::atomic<int> sink_calls{0};
  bus.SetSink([&](Event ev) {
    ++sink_calls;
    if (ev.type == "boom") throw std::runtime_error("sink failed");
    ev.payload = Payload(R"({"event_id":7})");
    return ev;
  });
  bus.Publish(MakeEvent("turn.started", R"({"x":1})"));
  bus.Publish(MakeEvent("boom", R"({"x":2})"));
  for (auto* sub : {a.get(), b.get()}) {
    auto rewritten = sub->TryReceive();
    ASSERT_TRUE(rewritten.has_value());
    EXPECT_EQ(rewritten->payload.view(), R"({"event_id":7})");
    auto unchanged = sub->TryReceive();
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->type, "boom");
    EXPECT_EQ(unchanged->payload.view(), R"({"x":2})");
  }
  EXPECT_EQ(sink_calls.load(), 2);

  bus.SetSink(nullptr);
  bus.Publish(MakeEvent("plain", R"({"x":3})"));
  EXPECT_EQ(a->TryReceive()->payload.view(), R"({"x":3})");
  EXPECT_EQ(sink_calls.load(), 2);
}

TEST(EventBus, FiltersIncludingOneThatThrows) {
  EventBus bus;
  auto turns = bus.Subscribe(8, [](const Event& ev) { return ev.type.rfind("turn.", 0) == 0; });
  auto broken = bus.Subscribe(8, [](const Event&) -> bool { throw std::logic_error("bad filter"); });
  auto all = bus.Subscribe(8);
  bus.Publish(MakeEvent("turn.started"));
  bus.Publish(MakeEvent("agent.hired"));
  EXPECT_EQ(DrainTypes(*turns), (std::vector<std::string>{"turn.started"}));
  EXPECT_TRUE(DrainTypes(*broken).empty());
  EXPECT_EQ(broken->Dropped(), 0u);
  EXPECT_EQ(DrainTypes(*all), (std::vector<std::string>{"turn.started", "agent.hired"}));
}

TEST(EventBus, UnsubscribeAndClose) {
  EventBus bus;
  EventBus other;
  auto kept = bus.Subscribe(4);
  auto gone = bus.Subscribe(4);
  auto foreign = other.Subscribe(4);
  int sink_calls = 0;
  bus.SetSink([&](Event ev) {
    ++sink_calls;
    return ev;
  });

  bus.Publish(MakeEvent("one"));
  bus.Unsubscribe(gone);
  bus.Unsubscribe(gone);     // twice: no effect
  bus.Unsubscribe(foreign);  // another bus: no effect
  bus.Unsubscribe(nullptr);
  bus.Publish(MakeEvent("two"));
  // The removed subscription keeps what it had, then reports the end.
  EXPECT_EQ(gone->Receive(base::Context())->type, "one");
  EXPECT_TRUE(gone->Receive(base::Context()).error().Is(base::kErrClosed));
  EXPECT_EQ(gone->Dropped(), 0u);
  other.Publish(MakeEvent("elsewhere"));
  EXPECT_EQ(foreign->TryReceive()->type, "elsewhere");

  EXPECT_TRUE(bus.Close().ok());
  EXPECT_TRUE(bus.Close().ok());
  bus.Publish(MakeEvent("after close"));
  EXPECT_EQ(sink_calls, 2);
  EXPECT_EQ(kept->Dropped(), 0u);  // ignored, not counted
  // Buffered events survive the close; then the stream ends.
  EXPECT_EQ(kept->Receive(base::Context())->type, "one");
  EXPECT_EQ(kept->Receive(base::Context())->type, "two");
  EXPECT_TRUE(kept->Receive(base::Context()).error().Is(base::kErrClosed));
  bus.Unsubscribe(kept);

  auto late = bus.Subscribe(4);
  EXPECT_TRUE(late->Receive(base::Context()).error().Is(base::kErrClosed));
}

TEST(EventBus, ReceiveWaitsAndHonoursContext) {
  EventBus bus;
  auto sub = bus.Subscribe(1);
  auto cancelled = base::WithCancel(base::Context());
  std::latch waiting(1);
  std::thread reader([&] {
    waiting.count_down();
    auto ev = sub->Receive(cancelled.ctx);
    EXPECT_EQ(ev.error().Message(), "context canceled");
  });
  waiting.wait();
  cancelled.cancel();
  reader.join();

  std::thread publisher([&] { bus.Publish(MakeEvent("late")); });
  EXPECT_EQ(sub->Receive(base::Context())->type, "late");
  publisher.join();
}

TEST(EventBus, JsonKeyOrderAndOmissions) {
  Event ev{"agent-1", "", "turn.started", Payload("{ \"b\": 1, \"a\": [1, 2.50] }"), 0};
  auto text = MarshalEvent(ev);
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_EQ(text->rfind(R"({"tenant_id":"agent-1","type":"turn.started","payload":{"b":1,"a":[1,2.50]},"at":")", 0), 0u)
      << *text;

  ev.actor_id = "ceo";
  ev.payload = Payload();
  text = MarshalEvent(ev);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->rfind(R"({"tenant_id":"agent-1","actor_id":"ceo","type":"turn.started","at":")", 0), 0u) << *text;
  auto parsed = base::ParseJson(*text);
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->contains("payload"));

  ev.payload = Payload("{broken");
  EXPECT_FALSE(MarshalEvent(ev).ok());
}

// Many publishers and subscribers at once: every subscriber accounts for
// every event (received or dropped) and sees each publisher's events in order.
TEST(EventBusConcurrency, PublishersAndSubscribersAccountForEveryEvent) {
  constexpr int kPublishers = 8;
  constexpr int kSubscribers = 8;
  constexpr int kPerPublisher = 2000;
  EventBus bus;
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(bus.Subscribe(i % 2 == 0 ? 4 : 64));

  struct Tally {
    uint64_t received = 0;
    bool ordered = true;
  };
  std::vector<Tally> tallies(kSubscribers);
  std::vector<std::thread> readers;
  for (int s = 0; s < kSubscribers; ++s) {
    readers.emplace_back([&, s] {
      std::vector<int> last(kPublishers, -1);
      while (true) {
        auto ev = subs[s]->Receive(base::Context());
        if (!ev.ok()) break;
        int publisher = ev->actor_id[0] - 'a';
        int seq = std::stoi(ev->type);
        if (seq <= last[publisher]) tallies[s].ordered = false;
        last[publisher] = seq;
        ++tallies[s].received;
      }
    });
  }

  std::latch start(kPublishers + 1);
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      start.arrive_and_wait();
      for (int i = 0; i < kPerPublisher; ++i) {
        bus.Publish(Event{"agent", std::string(1, static_cast<char>('a' + p)), std::to_string(i), Payload("{}"), 0});
      }
    });
  }
  start.arrive_and_wait();
  for (auto& t : publishers) t.join();
  bus.Close();  // readers drain what is buffered, then see the end
  for (auto& t : readers) t.join();

  for (int s = 0; s < kSubscribers; ++s) {
    EXPECT_EQ(tallies[s].received + subs[s]->Dropped(), uint64_t{kPublishers} * kPerPublisher) << "subscriber " << s;
    EXPECT_TRUE(tallies[s].ordered) << "subscriber " << s;
  }
}

TEST(EventBusConcurrency, SubscribeUnsubscribeDuringPublish) {
  EventBus bus;
  std::atomic<bool> stop{false};
  std::atomic<int> sink_calls{0};
  bus.SetSink([&](Event ev) {
    sink_calls.fetch_add(1, std::memory_order_relaxed);
    return ev;
  });
  std::thread publisher([&] {
    while (!stop.load()) bus.Publish(MakeEvent("tick", "1"));
  });
  std::thread churn([&] {
    for (int i = 0; i < 500; ++i) {
      auto sub = bus.Subscribe(2);
      sub->TryReceive();
      bus.Unsubscribe(sub);
      if (i % 100 == 0) bus.SetSink([&](Event ev) { return ev; });
    }
  });
  churn.join();
  stop = true;
  publisher.join();
  bus.Close();
  SUCCEED();
}

}  // namespace
}  // namespace velmar::events
