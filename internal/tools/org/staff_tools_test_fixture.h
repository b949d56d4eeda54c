// The staff and team tools' tests: the organisation fixture (private
// database, agent store over a temp workspace, real Supervisor, logged bus)
// plus a class catalogue with a worker, an executive and the CEO, and a
// fake runtime factory that records every record it builds a runtime for
// and can be told to refuse.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/classes/classes_test_fixture.h"
#include "agents/registration.h"
#include "testsupport/testsupport.h"
#include "tools/org/deferred_reregistration.h"
#include "tools/org_tools_test_fixture.h"

namespace velmar::tools::testing {

inline const classes::Registry& StaffRegistry() {
  static const std::unique_ptr<classes::Registry> registry = [] {
    std::unique_ptr<classes::Registry> r = classes::testing::FixtureRegistry();
    classes::CharacterClass dev = classes::testing::MakeClass("developer", "개발자", "💻", classes::Tier::kWorker, "d");
    dev.allowed_mcp_servers = {"github", "filesystem"};
    r->Register(dev);
    classes::CharacterClass qa = classes::testing::MakeClass("qa_engineer", "QA", "🧪", classes::Tier::kWorker, "q");
    qa.allowed_mcp_servers = {"playwright"};
    r->Register(qa);
    r->Register(classes::testing::MakeClass("cto", "CTO", "🧭", classes::Tier::kExec, "c"));
    r->Register(classes::testing::MakeClass("ceo", "CEO", "👑", classes::Tier::kTop, "e"));
    return r;
  }();
  return *registry;
}

// Builds a ScriptedRunner for each record it is given, or refuses with the
// set error.
class FakeRuntimeFactory {
 public:
  agents::RuntimeFactory Factory() {
    return [this](const base::Context&, const agents::Agent& agent) -> base::Result<agents::AgentRuntime> {
      std::lock_guard lock(mu_);
      built_.push_back(agent);
      if (refusal_) return *refusal_;
      auto runner = std::make_shared<ScriptedRunner>();
      runners_.push_back(runner);
      agents::AgentRuntime out;
      out.runner = runner;
      out.tenant.id = agent.id;
      return out;
    };
  }
  void Refuse(std::string text) {
    std::lock_guard lock(mu_);
    refusal_ = base::Error::New(std::move(text));
  }
  std::vector<agents::Agent> Built() {
    std::lock_guard lock(mu_);
    return built_;
  }
  // Waits (at most 20 s) until n runtimes have been built.
  ::testing::AssertionResult WaitBuilt(size_t n) {
    return testsupport::WaitUntil([&] { return Built().size() >= n; }, std::chrono::seconds(20),
                                  std::to_string(n) + " built agent(s)");
  }

 private:
  std::mutex mu_;
  std::vector<agents::Agent> built_;
  std::vector<std::shared_ptr<ScriptedRunner>> runners_;
  std::optional<base::Error> refusal_;
};

class StaffToolsFixture : public OrgToolsTest {
 protected:
  void SetUp() override {
    OrgToolsTest::SetUp();
    ceo_ = Hire("ceo");
  }

  // The fixture's bus, shared without ownership.
  std::shared_ptr<events::EventBus> Bus() {
    return std::shared_ptr<events::EventBus>(&bus_, [](events::EventBus*) {});
  }

  std::string State(const std::string& id) { return supervisor_.GetAgentState(id); }

  // Keys of a JSON object in the order written.
  static std::vector<std::string> KeysInOrder(const std::string& text) {
    std::vector<std::string> keys;
    base::Result<std::vector<base::RawMember>> members = base::RawObjectMembers(text);
    EXPECT_TRUE(members.ok()) << text;
    if (members.ok()) {
      for (const base::RawMember& m : *members) keys.push_back(m.key);
    }
    return keys;
  }

  agents::Agent ceo_;
  FakeRuntimeFactory factory_;
  // Declared after the factory, so its waiters stop first; before the
  // supervisor of the base fixture goes.
  DeferredReregistrations deferred_{{.poll_interval = std::chrono::milliseconds(20)}};
};

}  // namespace velmar::tools::testing
