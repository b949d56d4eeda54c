// The agent store and the persona loader, each next to the bare work under
// it in the same run:
// - Store::List over 500 agent files against a loop that lists the folder,
//   reads every file and parses it with nlohmann (no decoding into records,
//   no sort, no lock);
// - loading the shipped persona library into a fresh registry against a raw
//   walk over the same embedded bytes (memchr for every line break). While
//   the library is not in the tree yet, a generated one of 200 files stands
//   in (the run says which).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "agents/agent_store.h"
#include "agents/classes/builtin_classes.h"
#include "agents/classes/persona_loader.h"
#include "agents/classes/registry.h"
#include "agents/skills/skills.h"
#include "base/files.h"
#include "base/json.h"
#include "embedded/velmar_classes_agency.h"
#include "ratio_main.h"

namespace {

using namespace velmar;

constexpr int kAgents = 500;

struct AgentsFolder {
  std::string dir;
  std::unique_ptr<agents::Store> store;

  static AgentsFolder& Get() {
    static AgentsFolder* folder = [] {
      auto* f = new AgentsFolder;
      std::string tmpl = (std::filesystem::temp_directory_path() / "velmar-agents-bench-XXXXXX").string();
      f->dir = agents::AgentsDir(::mkdtemp(tmpl.data()));
      f->store = std::move(*agents::NewStore(f->dir));
      for (int i = 0; i < kAgents; ++i) {
        agents::CreateOptions o;
        o.name = "worker " + std::to_string(i);
        o.class_id = "developer";
        o.system_prompt = std::string(1500, 'p');
        o.tools = std::vector<std::string>{"bash", "read_file", "write_file", "edit_file"};
        o.allowed_mcp_servers = {"github", "playwright"};
        if (!f->store->Create(o).ok()) std::abort();
        // An instruction folder beside each record, as in a real workspace.
        std::filesystem::create_directories(f->dir + "/" + std::to_string(i));
      }
      std::atexit([] { std::filesystem::remove_all(std::filesystem::path(Get().dir).parent_path().parent_path()); });
      return f;
    }();
    return *folder;
  }
};

void BM_StoreList(benchmark::State& state) {
  AgentsFolder& f = AgentsFolder::Get();
  for (auto _ : state) {
    auto list = f.store->List();
    if (!list.ok() || list->size() != kAgents) state.SkipWithError("list failed");
    benchmark::DoNotOptimize(list);
  }
}

void BM_ReadAndParseLoop(benchmark::State& state) {
  AgentsFolder& f = AgentsFolder::Get();
  for (auto _ : state) {
    size_t n = 0;
    DIR* d = ::opendir(f.dir.c_str());
    while (dirent* e = ::readdir(d)) {
      const size_t len = std::strlen(e->d_name);
      if (e->d_type == DT_DIR || len < 5 || std::strcmp(e->d_name + len - 5, ".json") != 0) continue;
      auto bytes = base::ReadFile(f.dir + "/" + e->d_name);
      auto doc = base::Json::parse(*bytes, nullptr, false);
      n += doc.is_object();
    }
    ::closedir(d);
    if (n != kAgents) state.SkipWithError("loop failed");
  }
}

// The shipped library, or a generated stand-in while it is empty.
struct PersonaLibrary {
  std::vector<std::string> texts;
  std::vector<base::EmbeddedFile> files;
  base::EmbeddedTree tree;
  std::string root;

  static PersonaLibrary& Get() {
    static PersonaLibrary* lib = [] {
      auto* l = new PersonaLibrary;
      if (!classes::embedded::kPersonaFiles.empty()) {
        l->tree = base::EmbeddedTree(classes::embedded::kPersonaFiles);
        l->root = "agency";
        std::fprintf(stderr, "agents_bench: the shipped persona library, %zu files\n", l->tree.size());
        return l;
      }
      const char* departments[] = {"engineering", "design", "marketing", "sales", "testing"};
      for (int i = 0; i < 200; ++i) {
        std::string body = "---\nname: Persona " + std::to_string(i) + "\nemoji: \"🧪\"\ndescription: 'role'\n---\n";
        for (int line = 0; line < 60; ++line)
          body += "- a rule of the role, with some words in it " + std::to_string(line) + "\n";
        l->texts.push_back(std::move(body));
      }
      for (int i = 0; i < 200; ++i) {
        const std::string dept = departments[i % 5];
        l->texts.push_back("gen/" + dept + "/" + dept + "-persona-" + std::to_string(i) + ".md");
      }
      for (int i = 0; i < 200; ++i) l->files.push_back({l->texts[200 + i], l->texts[i]});
      l->tree = base::EmbeddedTree(l->files);
      l->root = "gen";
      std::fprintf(stderr, "agents_bench: no shipped persona library yet; a generated one of 200 files\n");
      return l;
    }();
    return *lib;
  }
};

void BM_LoadPersonaLibrary(benchmark::State& state) {
  PersonaLibrary& lib = PersonaLibrary::Get();
  std::FILE* devnull = std::fopen("/dev/null", "w");
  for (auto _ : state) {
    classes::Registry registry(classes::ClassTexts{}, skills::Shipped());
    classes::RegisterBuiltins(registry);
    auto result = classes::LoadPersonas(registry, lib.tree, lib.root, devnull);
    benchmark::DoNotOptimize(result);
  }
  std::fclose(devnull);
}

void BM_RawWalkOfTheSameBytes(benchmark::State& state) {
  PersonaLibrary& lib = PersonaLibrary::Get();
  for (auto _ : state) {
    size_t lines = 0;
    base::Error err = lib.tree.Walk(lib.root, [&](const base::EmbeddedFile& f) {
      const char* p = f.data.data();
      const char* end = p + f.data.size();
      while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr) {
        ++lines;
        ++p;
      }
      return base::Error();
    });
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(err);
  }
}

BENCHMARK(BM_StoreList)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndParseLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadPersonaLibrary)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RawWalkOfTheSameBytes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

VELMAR_BENCH_MAIN({{"BM_StoreList/real_time", "BM_ReadAndParseLoop/real_time"},
                   {"BM_LoadPersonaLibrary/real_time", "BM_RawWalkOfTheSameBytes/real_time"}})
