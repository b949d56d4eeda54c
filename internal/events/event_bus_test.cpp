#include "events/event_bus.h"

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "testsupport/testsupport.h"

namespace velmar::events {
namespace {

using namespace std::chrono_literals;

Event MakeEvent(std::string type, std::string payload = "") {
  return NewEvent("agent-1", "", std::move(type), Payload(std::move(payload)));
}

std::vector<std::string> DrainTypes(Subscription& sub) {
  std::vector<std::string> types;
  while (auto ev = sub.TryReceive()) types.push_back(ev->type);
  return types;
}

// Waits (bounded) until the subscription has n events and takes them: a
// stream's events come from the fan-out thread a moment after Publish.
std::vector<std::string> ReceiveTypes(Subscription& sub, size_t n) {
  base::CancellableContext limit = base::WithTimeout(base::Context(), std::chrono::seconds(10));
  std::vector<std::string> types;
  while (types.size() < n) {
    auto ev = sub.Receive(limit.ctx);
    if (!ev.ok()) break;
    types.push_back(ev->type);
  }
  return types;
}

// Both kinds: the queue grows as events come, up to its capacity; past it
// the newest events are dropped and counted, and a freed slot takes the
// next one again.
TEST(EventBus, BufferSizesAndDrops) {
  struct Case {
    int buffer;
    size_t capacity;
  };
  for (bool stream : {false, true}) {
    for (Case c : {Case{0, 16}, Case{-5, 16}, Case{1, 1}, Case{2, 2}, Case{128, 128}}) {
      SCOPED_TRACE(std::string(stream ? "stream " : "in-thread ") + std::to_string(c.buffer));
      EventBus bus;
      auto sub = stream ? bus.SubscribeStream(c.buffer) : bus.Subscribe(c.buffer);
      EXPECT_EQ(sub->Capacity(), c.capacity);
      const size_t published = c.capacity + 3;
      for (size_t i = 0; i < published; ++i) bus.Publish(MakeEvent("e" + std::to_string(i)));
      // The drops are the last events offered: once counted, all were.
      ASSERT_TRUE(testsupport::WaitUntil([&] { return sub->Dropped() == 3u; }, 20s, "three dropped events"))
          << sub->Dropped();
      auto first = sub->TryReceive();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(first->type, "e0");
      bus.Publish(MakeEvent("again"));
      auto rest = ReceiveTypes(*sub, c.capacity);
      ASSERT_EQ(rest.size(), c.capacity);
      EXPECT_EQ(rest.front(), c.capacity == 1 ? "again" : "e1");
      EXPECT_EQ(rest.back(), "again");
      EXPECT_EQ(sub->Dropped(), 3u);
      EXPECT_FALSE(sub->TryReceive().has_value());
    }
  }
}

// Every subscriber of both kinds holds the same copy of an event, and its
// JSON is encoded once for all of them.
TEST(EventBus, SubscribersShareOneCopyOfEachEvent) {
  EventBus bus;
  std::vector<std::shared_ptr<Subscription>> subs = {bus.Subscribe(4), bus.SubscribeStream(4),
                                                     bus.SubscribeStream(4), bus.Subscribe(4)};
  bus.Publish(MakeEvent("turn.started", R"({ "a" : 1 })"));
  std::set<const SharedEvent*> copies;
  std::set<const std::string*> encodings;
  for (auto& sub : subs) {
    std::shared_ptr<const SharedEvent> ev;
    ASSERT_TRUE(testsupport::WaitUntil([&] { return (ev = sub->TryReceiveShared()) != nullptr; }, 20s, "an event"));
    EXPECT_EQ(ev->event().type, "turn.started");
    ASSERT_NE(ev->Json(), nullptr);
    EXPECT_NE(ev->Json()->find(R"("payload":{"a":1})"), std::string::npos) << *ev->Json();
    copies.insert(ev.get());
    encodings.insert(ev->Json());
  }
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_EQ(encodings.size(), 1u);
  bus.Publish(MakeEvent("broken", "{nope"));
  std::shared_ptr<const SharedEvent> broken;
  ASSERT_TRUE(testsupport::WaitUntil([&] { return (broken = subs[1]->TryReceiveShared()) != nullptr; }, 20s,
                                     "the second subscriber's event"));
  EXPECT_EQ(broken->Json(), nullptr);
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
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "in-thread");
    EventBus bus;
    EventBus other;
    auto subscribe = [stream](EventBus& b) { return stream ? b.SubscribeStream(4) : b.Subscribe(4); };
    auto kept = subscribe(bus);
    auto gone = subscribe(bus);
    auto foreign = subscribe(other);
    std::atomic<int> gone_woken{0};
    gone->SetNotify([&] { gone_woken.fetch_add(1); });
    int sink_calls = 0;
    bus.SetSink([&](Event ev) {
      ++sink_calls;
      return ev;
    });

    bus.Publish(MakeEvent("one"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return gone_woken.load() == 1; }, 20s,
                                       "the gone stream's wake"));  // a stream has it a moment later
    bus.Unsubscribe(gone);
    bus.Unsubscribe(gone);     // twice: no effect
    bus.Unsubscribe(foreign);  // another bus: no effect
    bus.Unsubscribe(nullptr);
    bus.Publish(MakeEvent("two"));
    // The removed subscription keeps what it had, then reports the end.
    EXPECT_EQ(gone->Receive(base::Context())->type, "one");
    EXPECT_TRUE(gone->Receive(base::Context()).error().Is(base::kErrClosed));
    other.Publish(MakeEvent("elsewhere"));
    EXPECT_EQ(ReceiveTypes(*foreign, 1), std::vector<std::string>{"elsewhere"});

    EXPECT_TRUE(bus.Close().ok());
    EXPECT_TRUE(bus.Close().ok());
    bus.Publish(MakeEvent("after close"));
    EXPECT_EQ(sink_calls, 2);
    EXPECT_EQ(kept->Dropped(), 0u);  // ignored, not counted
    // Buffered events survive the close (a stream's too: Close offers what
    // was published before); then the stream ends.
    EXPECT_EQ(kept->Receive(base::Context())->type, "one");
    EXPECT_EQ(kept->Receive(base::Context())->type, "two");
    EXPECT_TRUE(kept->Receive(base::Context()).error().Is(base::kErrClosed));
    EXPECT_TRUE(gone_woken.load() >= 1);
    bus.Unsubscribe(kept);

    auto late = subscribe(bus);
    EXPECT_TRUE(late->Receive(base::Context()).error().Is(base::kErrClosed));
  }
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
  // Both kinds, small and large buffers.
  for (int i = 0; i < kSubscribers; ++i) {
    const int buffer = i % 2 == 0 ? 4 : 64;
    subs.push_back(i % 4 < 2 ? bus.Subscribe(buffer) : bus.SubscribeStream(buffer));
  }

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
  bus.Close();  // streams get what was published first; readers drain, then see the end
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
      auto sub = i % 2 == 0 ? bus.Subscribe(2) : bus.SubscribeStream(2);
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

// A stream reader whose wake-up is slow holds only itself: publishers go on
// while the fan-out thread waits in its hook, and the stream then gets the
// events in order (those past its buffer dropped and counted).
TEST(EventBusConcurrency, APublisherNeverWaitsForAStreamReader) {
  EventBus bus;
  auto slow = bus.SubscribeStream(8);
  auto quick = bus.Subscribe(256);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch hook_entered(1);
  std::atomic<bool> first{true};
  slow->SetNotify([&] {
    if (first.exchange(false)) {
      hook_entered.count_down();
      released.wait();  // the first wake-up hangs until the publisher is done
    }
  });
  auto published = std::async(std::launch::async, [&] {
    bus.Publish(MakeEvent("0"));
    hook_entered.wait();
    for (int i = 1; i < 200; ++i) bus.Publish(MakeEvent(std::to_string(i)));
  });
  ASSERT_EQ(published.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the publisher waited";
  EXPECT_EQ(DrainTypes(*quick).size(), 200u);
  release.set_value();
  // Unread, the stream keeps its first 8 and counts the rest.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return slow->Dropped() == 192u; }, 20s, "192 dropped events"))
      << slow->Dropped();
  auto got = ReceiveTypes(*slow, 8);
  EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  bus.Close();
}

}  // namespace
}  // namespace velmar::events
