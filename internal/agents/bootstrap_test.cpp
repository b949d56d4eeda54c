/*
 * Runs the start-up creation and upgrade of the CEO and the master against a real store in a
 * temporary folder, so the checks cover the records on disk as well as the returned agents. Two
 * shared registries stand for the two situations the code distinguishes: one with the built-in
 * classes registered, one with none. Each scenario builds its own folder and seeds it with agents
 * where needed. It then calls EnsureCEO before EnsureVelmarMaster where it runs both, since the
 * master's prompt is built from the CEO's id.
 */
#include "agents/bootstrap.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/classes/builtin_classes.h"
#include "agents/classes/class_texts.h"
#include "agents/classes/registry.h"
#include "agents/skills/skills.h"
#include "base/files.h"
#include "base/utf8.h"
#include "testsupport/testsupport.h"

namespace velmar::agents {
namespace {

using testsupport::TempDir;

// Must stay equal to the start of the text DefaultVelmarMasterSystemPrompt builds. It is used to
// check that the line is absent, so a changed wording there would let that check pass without
// testing anything.
const std::string kMasterCEOLineStart = "현재 CEO agent_id = `";

// The registry the daemon fills, over the shipped texts and skills.
const classes::Registry& ShippedRegistry() {
  // Built on the first call and never deleted, so the returned reference stays valid for every
  // test in the process.
  static const classes::Registry* registry = [] {
    auto* r = new classes::Registry(VELMAR_MUST(classes::ClassTexts::LoadShipped()).value(), skills::Shipped());
    // Registration reads the descriptions and templates back from the registry, so the texts have
    // to be handed to the constructor first.
    classes::RegisterBuiltins(*r);
    return r;
  }();
  return *registry;
}

// Has the same texts and skills but no registered class, so Lookup finds neither "ceo" nor
// "velmar_master" and the fallback branches run.
const classes::Registry& EmptyRegistry() {
  static const classes::Registry* registry =
      new classes::Registry(VELMAR_MUST(classes::ClassTexts::LoadShipped()).value(), skills::Shipped());
  return *registry;
}

// Member order matters: dir is computed from tmp, and destruction runs in reverse, so the store
// goes away before the temporary folder it works in.
struct BootstrapFolder {
  TempDir tmp;
  std::string dir = tmp.Join("agents");
  std::unique_ptr<Store> store;

  BootstrapFolder() { store = VELMAR_MUST(NewStore(dir)).value(); }

  Agent Add(const std::string& name, const std::string& class_id, const std::string& prompt) {
    CreateOptions o;
    o.name = name;
    o.class_id = class_id;
    o.system_prompt = prompt;
    return VELMAR_MUST(store->Create(o)).value();
  }
  // Inode and bytes of every record: a rewrite changes the inode.
  std::map<std::string, std::pair<ino_t, std::string>> Snapshot() {
    // Keyed by agent id, so two snapshots compare equal whatever order ListAll returns the records
    // in.
    std::map<std::string, std::pair<ino_t, std::string>> out;
    const std::vector<Agent> all = store->ListAll().value();
    for (const Agent& a : all) {
      const std::string path = dir + "/" + a.id + ".json";
      struct stat st;
      // EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function
      // that returns a value.
      EXPECT_EQ(::stat(path.c_str(), &st), 0);
      out[a.id] = {st.st_ino, *base::ReadFile(path)};
    }
    return out;
  }
};

TEST(BootstrapTest, EmptyStoreGetsCEOThenMasterNamingItAndASecondRunWritesNothing) {
  BootstrapFolder f;
  const classes::Registry& reg = ShippedRegistry();
  auto ceo = EnsureCEO(*f.store, reg);
  ASSERT_TRUE(ceo.ok()) << ceo.error().Message();
  EXPECT_EQ(ceo->name, "CEO");
  EXPECT_EQ(ceo->class_id, "ceo");
  EXPECT_EQ(ceo->system_prompt, DefaultCEOSystemPrompt(reg));
  EXPECT_EQ(ceo->system_prompt, reg.RenderSystemPrompt(*reg.Lookup("ceo"), ""));
  EXPECT_FALSE(ceo->tools.has_value());
  EXPECT_EQ(ceo->instructions_mode, "");

  auto master = EnsureVelmarMaster(*f.store, reg, ceo->id);
  ASSERT_TRUE(master.ok()) << master.error().Message();
  EXPECT_EQ(master->name, "벨마르 마스터");
  EXPECT_EQ(master->class_id, "velmar_master");
  const std::string block =
      "<custom_instructions>\n현재 CEO agent_id = `" + ceo->id +
      "`. CEO 권한이 필요한 요청은 이 agent_id 로 dispatch_to_agent 하세요.\n</custom_instructions>";
  // The custom instructions come last in the rendered prompt, after a blank line, so comparing the
  // end is enough and the class text itself may change freely.
  EXPECT_TRUE(master->system_prompt.ends_with("\n\n" + block)) << master->system_prompt;
  EXPECT_EQ(*f.store->Load(master->id), *master);

  const auto before = f.Snapshot();
  ASSERT_EQ(before.size(), 2u);
  EXPECT_EQ(EnsureCEO(*f.store, reg)->id, ceo->id);
  // The differing CEO id has no effect: an existing master is returned as it is, and its prompt
  // keeps naming the first CEO. The equal snapshots below confirm that nothing was rewritten.
  EXPECT_EQ(EnsureVelmarMaster(*f.store, reg, "another-ceo")->id, master->id);
  EXPECT_EQ(f.Snapshot(), before);
}

TEST(BootstrapTest, OnlyStaleCEOPromptsAreUpgraded) {
  const classes::Registry& reg = ShippedRegistry();
  const std::string current = DefaultCEOSystemPrompt(reg);
  struct Case {
    std::string name;
    std::string stored;
    bool upgraded;
  };
  // The near misses guard user edits. The opening is compared case-sensitively, and a text one
  // character longer or shorter than the current default matches neither the opening nor an
  // earlier default.
  const std::vector<Case> cases = {
      {"English opening", "You are the CEO of Velmar. Manage the team.", true},
      {"English opening alone", "You are the CEO of Velmar", true},
      {"opening in other case", "you are the CEO of Velmar", false},
      {"current default plus one character", current + "!", false},
      {"current default less its last character", current.substr(0, current.size() - 1), false},
      {"a prompt of the user's", "회사를 잘 이끌어 주세요.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootstrapFolder f;
    // The name differs from the default "CEO" to show that the agent is found by its class and
    // keeps its name through an upgrade.
    const Agent stored = f.Add("Boss", "ceo", c.stored);
    auto got = EnsureCEO(*f.store, reg);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->id, stored.id);
    const std::string want = c.upgraded ? current : c.stored;
    EXPECT_EQ(got->system_prompt, want);
    // Read back from the store because EnsureCEO ignores a failed Update; the returned agent alone
    // would not prove that the new prompt was written.
    EXPECT_EQ(f.store->Load(stored.id)->system_prompt, want);
    EXPECT_EQ(f.store->Load(stored.id)->name, "Boss");
  }

  // The byte-exact list: equal texts only, compared whole.
  constexpr std::array<std::string_view, 2> earlier = {"earlier default one", "two"};
  EXPECT_TRUE(detail::IsStaleCEOPromptIn("earlier default one", earlier));
  EXPECT_TRUE(detail::IsStaleCEOPromptIn("two", earlier));
  EXPECT_FALSE(detail::IsStaleCEOPromptIn("earlier default onE", earlier));
  EXPECT_FALSE(detail::IsStaleCEOPromptIn("earlier default one ", earlier));
  // A prefix of a listed text is not a match; only the English opening is tested as a prefix, as
  // the next check shows with a trailing "!".
  EXPECT_FALSE(detail::IsStaleCEOPromptIn("tw", earlier));
  EXPECT_TRUE(detail::IsStaleCEOPromptIn("You are the CEO of Velmar!", earlier));
}

TEST(BootstrapTest, WhichAgentsCountAsPresent) {
  const classes::Registry& reg = ShippedRegistry();
  BootstrapFolder f;
  const Agent upper_ceo = f.Add("Old boss", "CEO", "x");
  const Agent fired_ceo = f.Add("Fired boss", "ceo", "y");
  ASSERT_TRUE(f.store->Archive(fired_ceo.id).ok());
  const Agent master = f.Add("My master", "Velmar_MASTER", "You are the CEO of Velmar");

  auto ceo = EnsureCEO(*f.store, reg);
  ASSERT_TRUE(ceo.ok());
  // The CEO class is matched exactly, so "CEO" does not count, and the archived "ceo" is not
  // listed. With neither usable, a third record is created.
  EXPECT_NE(ceo->id, upper_ceo.id);
  EXPECT_NE(ceo->id, fired_ceo.id);
  EXPECT_EQ(ceo->class_id, "ceo");

  auto got = EnsureVelmarMaster(*f.store, reg, ceo->id);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, master);  // any letter case counts; its prompt is never upgraded
  // The old boss, the master and the new CEO make three; the archived agent is left out.
  EXPECT_EQ(f.store->List()->size(), 3u);
}

TEST(BootstrapTest, FailedEnsureCEOLeavesTheMasterWithoutTheCEOLine) {
  const classes::Registry& reg = ShippedRegistry();
  BootstrapFolder f;
  // Works only while the folder is still empty, so no agent may be added before it. With the
  // folder gone, listing fails and EnsureCEO returns that error before trying to create anything.
  ASSERT_EQ(::rmdir(f.dir.c_str()), 0);
  auto ceo = EnsureCEO(*f.store, reg);
  ASSERT_FALSE(ceo.ok());
  EXPECT_EQ(ceo.error().Message(), "agents: list dir: open " + f.dir + ": no such file or directory");

  ASSERT_FALSE(base::MkdirAll(f.dir));
  // The empty id stands for the failed CEO step. It leaves the custom instructions empty, so the
  // whole block is missing from the prompt and not just its sentence.
  auto master = EnsureVelmarMaster(*f.store, reg, "");
  ASSERT_TRUE(master.ok()) << master.error().Message();
  EXPECT_EQ(master->system_prompt, reg.RenderSystemPrompt(*reg.Lookup("velmar_master"), ""));
  EXPECT_EQ(master->system_prompt.find(kMasterCEOLineStart), std::string::npos);
  EXPECT_EQ(master->system_prompt.find("<custom_instructions>"), std::string::npos);
}

TEST(BootstrapTest, WithoutTheClassesTheFallbacksApply) {
  const classes::Registry& reg = EmptyRegistry();
  const std::string sentence(
      base::TrimSpace(*base::ReadFile(testsupport::SourcePath("internal/agents/classes/texts/master_fallback.md"))));
  ASSERT_FALSE(sentence.empty());
  // The CEO id is ignored here: the fallback returns before the line naming the CEO is built.
  EXPECT_EQ(DefaultVelmarMasterSystemPrompt(reg, "ceo-1"), sentence);
  EXPECT_EQ(DefaultCEOSystemPrompt(reg), "");  // no earlier default was shipped

  // A stale prompt is not traded for nothing.
  BootstrapFolder f;
  const Agent stored = f.Add("CEO", "ceo", "You are the CEO of Velmar");
  // The prompt does count as stale, but the fresh default is empty, so the stored text is kept.
  EXPECT_EQ(EnsureCEO(*f.store, reg)->system_prompt, "You are the CEO of Velmar");
  EXPECT_EQ(EnsureVelmarMaster(*f.store, reg, stored.id)->system_prompt, sentence);
}

}  // namespace
}  // namespace velmar::agents
