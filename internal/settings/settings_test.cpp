/*
 * Checks the settings record end to end against real files in temporary home folders: what
 * loading, migrating, saving, resolving and validating give back. The loading tests put raw bytes
 * at the settings path, bypassing Save, then compare both the loaded record and the bytes left on
 * disk, since a load may itself write the file. The other tests build records in memory and check
 * the fallbacks from a per-provider entry to the single field to the catalogue. Expected model ids
 * and endpoints are spelled out here, so a change of the catalogue has to be followed in these
 * tables.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::settings {
namespace {

using testsupport::TempDir;

// Returns the exact bytes on disk, so a test can tell an untouched file from one that was encoded
// again with the same values.
std::string ReadAll(const std::string& path) { return VELMAR_MUST(base::ReadFile(path)).value(); }

// Creates the parent folder first because a fresh temporary home has no .velmar yet. It does not
// go through Save, so it can place broken text that Save would refuse to replace.
void WriteRaw(const std::string& path, std::string_view text) {
  VELMAR_MUST(base::MkdirAll(std::filesystem::path(path).parent_path().string()));
  VELMAR_MUST(base::WriteFileAtomic(path, text));
}

// The 07777 mask drops the file type bits but keeps setuid, setgid and sticky, so a comparison
// with 0600 also fails if one of those is set.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Settings, MissingFileGivesDefaultsAndWritesNothing) {
  TempDir home;
  std::string path = Path(home.path());
  EXPECT_EQ(path, home.path() + "/.velmar/settings.json");
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->provider, "anthropic");
  EXPECT_EQ(loaded->model, "claude-sonnet-4-6");
  // The catalogue has no endpoint for anthropic, so empty is the expected default here;
  // DerivedValues expects the same.
  EXPECT_EQ(loaded->endpoint, "");
  EXPECT_EQ(loaded->appearance_theme, "apple");
  EXPECT_EQ(loaded->egress_policy_mode, "balanced");
  EXPECT_TRUE(loaded->keys.empty() && loaded->endpoints.empty() && loaded->models.empty());
  EXPECT_FALSE(loaded->task_reliability.has_value());
  EXPECT_EQ(*loaded, DefaultSettings());
  // Loading must not create even the folder; only a save may do that.
  EXPECT_FALSE(std::filesystem::exists(home.path() + "/.velmar"));
}

// The rewritten flag says whether Load must write the file back. A migrated model alias causes
// that; copying the single-provider fields into the maps, or correcting the theme, happens in
// memory only and leaves the file alone.
TEST(Settings, LoadFixtures) {
  struct Case {
    const char* name;
    const char* file;
    bool rewritten;
    std::function<void(const Settings&)> check;
  };
  const Case cases[] = {
      {"empty object keeps fields empty", "{}", false,
       [](const Settings& s) {
         // An existing but empty object is not the same as a missing file: provider and model stay
         // empty instead of becoming the defaults. The theme is filled in on load, while the
         // egress mode stays empty and only its getter answers "balanced".
         EXPECT_EQ(s.provider, "");
         EXPECT_EQ(s.model, "");
         EXPECT_EQ(s.endpoint, "");
         EXPECT_EQ(s.appearance_theme, "apple");
         EXPECT_EQ(s.egress_policy_mode, "");
         EXPECT_EQ(s.EffectiveEgressPolicyMode(), "balanced");
         EXPECT_EQ(s.EffectiveModel(), "");
       }},
      {"legacy single provider with alias",
       R"({"provider":"deepseek","api_key":"sk-legacy","model":"deepseek-chat"})", true,
       [](const Settings& s) {
         // The alias has to be resolved in the single field and in the per-provider copy alike, or
         // ModelForProvider and EffectiveModel would disagree.
         EXPECT_EQ(s.model, "deepseek-v4-flash");
         EXPECT_EQ(s.models.at("deepseek"), "deepseek-v4-flash");
         EXPECT_EQ(s.keys.at("deepseek"), "sk-legacy");
         EXPECT_EQ(s.api_key, "sk-legacy");  // the older field stays
         // The file names no endpoint, and an empty value must not produce a per-provider entry.
         EXPECT_TRUE(s.endpoints.empty());
       }},
      {"legacy key without alias is not rewritten", R"({"provider":"openai","api_key":"sk-x"})", false,
       [](const Settings& s) {
         EXPECT_EQ(s.keys.at("openai"), "sk-x");
         EXPECT_EQ(s.KeyFor("openai"), "sk-x");
       }},
      {"per-provider entry wins over legacy copy",
       R"({"provider":"openai","api_key":"old","keys":{"openai":"new"},"models":{"deepseek":"deepseek-reasoner"}})", true,
       [](const Settings& s) {
         // The older api_key "old" fills a gap only; it must not replace an entry that already has
         // a value.
         EXPECT_EQ(s.keys.at("openai"), "new");
         // Aliases are resolved for every provider in the map, here deepseek while openai is the
         // chosen one.
         EXPECT_EQ(s.models.at("deepseek"), "deepseek-v4-pro");
       }},
      {"empty per-provider entry is filled", R"({"provider":"grok","endpoint":"http://e","endpoints":{"grok":""}})", false,
       [](const Settings& s) { EXPECT_EQ(s.endpoints.at("grok"), "http://e"); }},
      {"unknown theme", R"({"appearance_theme":"dark"})", false,
       [](const Settings& s) { EXPECT_EQ(s.appearance_theme, "apple"); }},
      {"dark theme kept", R"({"appearance_theme":"bmw"})", false,
       [](const Settings& s) { EXPECT_EQ(s.appearance_theme, "bmw"); }},
      {"keys match without case, unknown ignored, null leaves zero",
       R"({"Provider":"local","API_KEY":"k","Push_Mode":true,"whatever":[1],"model":null,"MONTHLY_CAP_USD":2.5})", false,
       [](const Settings& s) {
         // The array under the unknown key must not count as a type error, and the null model must
         // leave the field empty rather than fail.
         EXPECT_EQ(s.provider, "local");
         EXPECT_EQ(s.api_key, "k");
         EXPECT_TRUE(s.push_mode);
         EXPECT_EQ(s.model, "");
         EXPECT_EQ(s.monthly_cap_usd, 2.5);
       }},
      {"task reliability block",
       R"({"task_reliability":{"Enabled":true,"stuck_threshold_hours":0,"policies":{"high":{"max_retries":3,"cost_ceiling_usd":2}}}})",
       false,
       [](const Settings& s) {
         ASSERT_TRUE(s.task_reliability.has_value());
         EXPECT_TRUE(s.task_reliability->enabled);
         // The stored 0 stands for the default, so the getter answers 6 hours.
         EXPECT_EQ(EffectiveStuckThreshold(s.task_reliability), 6);
         EXPECT_EQ(s.task_reliability->policies.at("high").max_retries, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string path = Path(home.path());
    WriteRaw(path, c.file);
    auto loaded = Load(path);
    ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
    c.check(*loaded);
    std::string after = ReadAll(path);
    if (c.rewritten) {
      EXPECT_NE(after, c.file);
      auto again = Load(path);
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, *loaded);  // the write-back holds the migrated record
    } else {
      // The fixtures are compact one-line JSON while Save indents, so a write-back would show up
      // in this comparison even if no value had changed.
      EXPECT_EQ(after, c.file);
    }
  }
}

// Covers wrong types at the top level and inside nested objects, a top-level array, truncated JSON
// and a file of zero bytes. The last one counts as unreadable, unlike "{}" or a missing file.
TEST(Settings, UnreadableFileGivesDefaultsAndIsNeverOverwritten) {
  const char* files[] = {
      R"({"monthly_cap_usd":"5"})",
      R"({"push_mode":"true"})",
      R"({"keys":["a"]})",
      R"({"keys":{"openai":1}})",
      R"({"turn_timeout_seconds":1.5})",
      R"({"task_reliability":{"policies":{"high":{"max_retries":"2"}}}})",
      R"({"task_reliability":[]})",
      R"(["provider"])",
      R"({"provider":"sk-secret-in-broken-file)",
      "",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TempDir home;
    std::string path = Path(home.path());
    WriteRaw(path, file);
    auto loaded = Load(path);
    EXPECT_FALSE(loaded.ok());
    // A failed load carries an error and a value together, so ok() and has_value() answer
    // differently here.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, DefaultSettings());
    // The truncated fixture holds a key-like text; a parse error that quoted its input would leak
    // it into logs.
    EXPECT_EQ(loaded.error().Message().find("sk-secret"), std::string::npos) << loaded.error().Message();

    // Follows the path on which a user's data could be lost: a caller carries on with the defaults
    // of a failed load, changes one field and saves.
    Settings changed = *loaded;
    changed.user_name = "someone";
    base::Error err = Save(path, changed);
    EXPECT_FALSE(err.ok());
    EXPECT_NE(err.Message().find("settings: refusing to overwrite"), std::string::npos) << err.Message();
    EXPECT_EQ(ReadAll(path), file);
  }
}

// Each case loads the file until its values can come from memory, changes it in a different way,
// and expects the next load to show the change.
TEST(Settings, LoadsFromMemorySeeEveryChangeOfTheFile) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
    const char* want_model;
  };
  const Case cases[] = {
      {"replaced by a rename", [](const std::string& p) { WriteRaw(p, R"({"provider":"openai","model":"mdl-b"})"); },
       "mdl-b"},
      {"rewritten in place to the same size",
       [](const std::string& p) {
         // Opening with "r+" neither truncates nor replaces the file, so the inode stays, and the
         // new text differs by one letter, so the size stays too. Only the file times can reveal
         // this change.
         std::FILE* f = std::fopen(p.c_str(), "r+");
         ASSERT_NE(f, nullptr);
         ASSERT_GE(std::fputs(R"({"provider":"openai","model":"mdl-c"})", f), 0);
         ASSERT_EQ(std::fclose(f), 0);
       },
       "mdl-c"},
      {"saved by this process",
       [](const std::string& p) {
         // Save has to make the next load in the same process see the new model, although the old
         // values were just loaded.
         Settings s = Load(p).value();
         s.model = "mdl-d";
         VELMAR_MUST(Save(p, s));
       },
       "mdl-d"},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, "claude-sonnet-4-6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string path = Path(home.path());
    WriteRaw(path, R"({"provider":"openai","model":"mdl-a"})");
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    // Access and modification time go back one hour, so the file does not look freshly written
    // when it is first loaded. The change time cannot be set this way: utimensat moves it to the
    // present, which is why a pause follows.
    times[0].tv_sec -= 3600;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the change time settles
    // The first load reads the file and the second may be answered from memory; both must agree
    // before the change is made.
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Load(path)->model, "mdl-a");
    c.change(path);
    // For the removed file the wanted model is the default one: remembered values must not outlive
    // the file.
    EXPECT_EQ(Load(path)->model, c.want_model);
  }
}

TEST(Settings, SaveWritesKeyOrderIndentAndPrivateModes) {
  TempDir home;
  std::string path = Path(home.path());
  Settings s;
  s.provider = "deepseek";
  s.api_key = "sk-1";
  s.model = "deepseek-v4-flash";
  // Listed out of order on purpose of the check below: std::map sorts by key, so anthropic comes
  // first in the file. The characters &, < and > must come out unescaped.
  s.keys = {{"deepseek", "sk-1"}, {"anthropic", "a&b<c>"}};
  s.models = {{"deepseek", "deepseek-v4-flash"}};
  s.appearance_theme = "bmw";
  s.egress_policy_mode = "strict";
  s.database_url = "postgres://u:p@h/db";
  s.tool_retry_enabled = true;
  s.monthly_cap_usd = 5;
  s.message_trace_preview_chars = 1200;
  // The zero threshold and the false flag are written out inside this block, whereas top-level
  // fields with such values are left out.
  s.task_reliability = TaskReliabilityConfig{true, 0, false, {{"normal", {2, 0.75}}}};
  s.cli_turn_timeout_seconds = 900;

  ASSERT_TRUE(Save(path, s).ok());
  // Compares the whole text, so key order, indentation and omissions are all fixed. Unset members
  // such as endpoints, user_name and push_mode are absent, and the cap of 5 is written without a
  // fraction.
  EXPECT_EQ(ReadAll(path), R"({
  "provider": "deepseek",
  "api_key": "sk-1",
  "model": "deepseek-v4-flash",
  "endpoint": "",
  "keys": {
    "anthropic": "a&b<c>",
    "deepseek": "sk-1"
  },
  "models": {
    "deepseek": "deepseek-v4-flash"
  },
  "appearance_theme": "bmw",
  "egress_policy_mode": "strict",
  "database_url": "postgres://u:p@h/db",
  "tool_retry_enabled": true,
  "monthly_cap_usd": 5,
  "message_trace_preview_chars": 1200,
  "task_reliability": {
    "enabled": true,
    "stuck_threshold_hours": 0,
    "auto_reconcile_enabled": false,
    "policies": {
      "normal": {
        "max_retries": 2,
        "cost_ceiling_usd": 0.75
      }
    }
  },
  "cli_turn_timeout_seconds": 900
})");
  EXPECT_EQ(ModeOf(path), 0600u);
  // The folder did not exist before this save, so this is the mode Save gives to a folder it
  // creates.
  EXPECT_EQ(ModeOf(home.path() + "/.velmar"), 0700u);

  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Equality holds because the record is already in migrated form. Without the deepseek entry in
  // keys, for example, Load would add one from api_key and the records would differ.
  EXPECT_EQ(*loaded, s);

  // The always-written keys appear even when empty.
  ASSERT_TRUE(Save(path, Settings{}).ok());
  EXPECT_EQ(ReadAll(path), "{\n  \"provider\": \"\",\n  \"api_key\": \"\",\n  \"model\": \"\",\n  \"endpoint\": \"\"\n}");
}

TEST(Settings, ConcurrentSavesLeaveOneWholeFile) {
  TempDir home;
  std::string path = Path(home.path());
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop variable changes while threads run; the path
    // may be shared by reference since all threads are joined before it goes away.
    writers.emplace_back([&, i] {
      Settings s = DefaultSettings();
      s.user_name = "writer-" + std::to_string(i);
      for (int round = 0; round < 10; ++round) EXPECT_TRUE(Save(path, s).ok());
    });
  }
  for (auto& w : writers) w.join();
  auto loaded = Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Which writer comes last is open, so only the common prefix is checked.
  EXPECT_EQ(loaded->user_name.rfind("writer-", 0), 0u);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(home.path() + "/.velmar")) ++entries;
  EXPECT_EQ(entries, 1);  // no temp file left behind
}

// The record mixes the three sources: "legacy" belongs to anthropic alone, so openai must get an
// empty key and not another provider's. The stored local endpoint and openai model win over the
// catalogue, and stub, which has neither, gives empty strings.
TEST(Settings, DerivedValues) {
  Settings s;
  s.provider = "anthropic";
  s.api_key = "legacy";
  s.keys = {{"gemini", "g"}, {"grok", ""}};
  s.endpoints = {{"local", "http://127.0.0.1:9999/v1"}};
  s.models = {{"openai", "gpt-4o"}};
  struct Case {
    const char* provider;
    const char* key;
    const char* endpoint;
    const char* model;
  };
  const Case cases[] = {
      {"anthropic", "legacy", "", "claude-sonnet-4-6"},
      {"openai", "", "", "gpt-4o"},
      {"gemini", "g", "https://generativelanguage.googleapis.com/v1beta/openai/", "gemini-2.0-flash"},
      {"grok", "", "https://api.x.ai/v1", "grok-4-1-fast-non-reasoning"},
      {"local", "", "http://127.0.0.1:9999/v1", "gemma-4-26b-a4b-it-8bit"},
      {"stub", "", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.KeyFor(c.provider), c.key) << c.provider;
    EXPECT_EQ(s.EndpointForProvider(c.provider), c.endpoint) << c.provider;
    EXPECT_EQ(s.ModelForProvider(c.provider), c.model) << c.provider;
  }

  struct ProviderCase {
    const char* provider;
    const char* effective;
    const char* openai_family;
  };
  const ProviderCase families[] = {
      {"anthropic", "anthropic", "anthropic"}, {"openai", "openai", "openai"}, {"gemini", "openai", "openai"},
      {"deepseek", "openai", "openai"},        {"grok", "openai", "openai"},   {"local", "openai", "openai"},
      {"stub", "stub", "stub"},                {"", "", ""},
  };
  for (const ProviderCase& c : families) {
    Settings p;
    p.provider = c.provider;
    EXPECT_EQ(p.EffectiveProvider(), c.effective) << c.provider;
    EXPECT_EQ(EffectiveOpenAIProvider(c.provider), c.openai_family) << c.provider;
  }

  Settings e;
  e.provider = "deepseek";
  EXPECT_EQ(e.EffectiveEndpoint(), "https://api.deepseek.com/v1");
  EXPECT_EQ(e.EffectiveModel(), "deepseek-v4-flash");
  // Values set in the record win over the catalogue's.
  e.endpoint = "http://mine";
  e.model = "m";
  EXPECT_EQ(e.EffectiveEndpoint(), "http://mine");
  EXPECT_EQ(e.EffectiveModel(), "m");
  // A provider without a catalogue entry gives an empty endpoint, not an error.
  e.provider = "nobody";
  e.endpoint.clear();
  EXPECT_EQ(e.EffectiveEndpoint(), "");

  // The match is exact: neither case nor surrounding blanks are forgiven, so "Strict" becomes
  // "balanced" and not "strict".
  const std::pair<const char*, const char*> modes[] = {
      {"dev", "dev"},          {"balanced", "balanced"}, {"review", "review"}, {"strict", "strict"},
      {"Strict", "balanced"},  {" dev", "balanced"},     {"", "balanced"},     {"paranoid", "balanced"},
  };
  for (const auto& [mode, want] : modes) EXPECT_EQ(NormalizeEgressPolicyMode(mode), want) << mode;
}

TEST(Settings, ResolvePolicy) {
  auto block = [](std::map<std::string, TaskRetryPolicy> policies) {
    return std::optional<TaskReliabilityConfig>(TaskReliabilityConfig{true, 3, false, std::move(policies)});
  };
  struct Case {
    const char* name;
    std::optional<TaskReliabilityConfig> config;
    const char* priority;
    int64_t max_retries;
    double ceiling;
  };
  // A missing priority falls back to "normal" and never to some other stored policy: "low" with
  // only "high" present gives the built-in 1 retry and 0.5.
  const Case cases[] = {
      {"no block", std::nullopt, "high", 1, 0.5},
      {"no policies", block({}), "high", 1, 0.5},
      {"exact", block({{"high", {4, 3}}}), "high", 4, 3},
      {"missing, no normal", block({{"high", {4, 3}}}), "low", 1, 0.5},
      {"missing, normal", block({{"high", {4, 3}}, {"normal", {2, 1}}}), "low", 2, 1},
      {"empty means normal", block({{"normal", {2, 1}}}), "", 2, 1},
  };
  for (const Case& c : cases) {
    TaskRetryPolicy p = ResolvePolicy(c.config, c.priority);
    EXPECT_EQ(p.max_retries, c.max_retries) << c.name;
    EXPECT_EQ(p.cost_ceiling_usd, c.ceiling) << c.name;
  }
  EXPECT_EQ(EffectiveStuckThreshold(std::nullopt), 6);
  EXPECT_EQ(EffectiveStuckThreshold(block({})), 3);
}

// Values the daemon could not start with: refused when they change, reset
// with a line each when a stored file holds them.
TEST(Settings, StartableValues) {
  struct Case {
    std::string name;
    std::function<void(Settings&)> change;
    std::string fault;  // "" when startable
  };
  const std::vector<Case> cases = {
      {"defaults", [](Settings&) {}, ""},
      {"catalogue provider with its endpoint", [](Settings& s) { s.provider = "local"; s.endpoint = "HTTPS://h/v1"; }, ""},
      {"unknown provider", [](Settings& s) { s.provider = "../../bogus"; }, "provider: not a provider of the catalogue"},
      {"model with NUL", [](Settings& s) { s.model = std::string("a\0b", 3); }, "model: control character in a model id"},
      {"model with DEL", [](Settings& s) { s.model = "a\x7f"; }, "model: control character in a model id"},
      {"file endpoint", [](Settings& s) { s.endpoint = "file:///etc/passwd"; }, "endpoint: not an http or https address"},
      {"bare scheme", [](Settings& s) { s.endpoint = "http://"; }, "endpoint: not an http or https address"},
      {"provider model", [](Settings& s) { s.models["openai"] = "g\npt"; }, "models.openai: control character in a model id"},
      {"provider endpoint", [](Settings& s) { s.endpoints["local"] = "ftp://h"; },
       "endpoints.local: not an http or https address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from valid defaults leaves one fault per case at most, which is what the expected
    // single reset line relies on.
    Settings s = DefaultSettings();
    c.change(s);
    base::Error err = CheckStartable(s);
    EXPECT_EQ(err ? err.Message() : "", c.fault);
    // Unchanged from before, a bad value does not block the rest.
    EXPECT_FALSE(CheckStartable(s, &s));
    Settings reset = s;
    std::vector<std::string> lines = ResetUnstartable(reset);
    EXPECT_EQ(lines.size(), c.fault.empty() ? 0u : 1u);
    EXPECT_FALSE(CheckStartable(reset));
    if (c.fault.empty()) {
      // A record without faults must come through the reset unchanged.
      EXPECT_EQ(reset, s);
    }
  }
  Settings bogus = DefaultSettings();
  bogus.provider = "bogus";
  bogus.api_key = "sk-of-bogus";
  bogus.model = "m";
  // The model "m" would pass on its own, but it goes back to the default together with the refused
  // provider, and the provider's key is cleared.
  ResetUnstartable(bogus);
  EXPECT_EQ(bogus.provider, "anthropic");
  EXPECT_EQ(bogus.model, DefaultSettings().model);
  EXPECT_EQ(bogus.api_key, "");  // never sent to the default provider
}

}  // namespace
}  // namespace velmar::settings
