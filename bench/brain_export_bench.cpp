// Two costs of the knowledge base that grow with its pages:
// - the knowledge export of 10,000 pages (remove the corpus, render, one file
//   each), next to removing the folder and writing the same bytes to the
//   same number of files with plain write calls, so the ratio is what the
//   rendering and naming add to the file system's own work;
// - the parse of a 2 MiB brain Markdown mirror, next to a bare split of the
//   same text into lines.
// On a loaded 6-core machine: the export 1.0 to 1.4 times the plain writes,
// the parse about 3.5 times the split (40 times while every line was
// trimmed by a walk over all of its characters).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ratio_main.h"
#include "server/knowledge/brain_markdown.h"
#include "server/knowledge/knowledge_export.h"
#include "store/brain_page_store.h"

namespace {

using velmar::store::BrainPage;

std::vector<BrainPage> MakeExportPages(int n) {
  std::mt19937 rng(11);
  std::vector<BrainPage> pages;
  for (int i = 0; i < n; ++i) {
    BrainPage p;
    p.id = "id-" + std::to_string(i);
    p.slug = "Page " + std::to_string(i) + (i % 7 == 0 ? " 메모" : " notes");
    p.type = "project";
    p.title = "Title of page " + std::to_string(i);
    p.owner_agent_id = i % 3 == 0 ? "" : "agent-" + std::to_string(i % 5);
    p.source = i % 2 == 0 ? "https://example.com/a/" + std::to_string(i) : "conversation";
    p.confidence = 0.5 + static_cast<double>(rng() % 50) / 100;
    p.updated_at = 1717000000000000000 + static_cast<int64_t>(i) * 1000000000;
    p.tags = {"tag" + std::to_string(rng() % 40), "tag" + std::to_string(rng() % 40)};
    for (int w = 0; w < 60; ++w) p.body += "word" + std::to_string(rng() % 500) + (w % 12 == 11 ? "\n" : " ");
    p.timeline = "- 2024-05-31: saved\n- 2024-06-01: edited";
    pages.push_back(std::move(p));
  }
  return pages;
}

std::string BenchFolder(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velmar-bench-" + name + "-" +
         std::to_string(::getpid());
}

void BM_ExportBrainPages(benchmark::State& state) {
  const std::vector<BrainPage> pages = MakeExportPages(static_cast<int>(state.range(0)));
  const std::string corpus = BenchFolder("export");
  for (auto _ : state) {
    if (velmar::base::Error err = velmar::server::knowledge::ExportBrainPages(corpus, pages)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
  }
  std::filesystem::remove_all(corpus);
}
BENCHMARK(BM_ExportBrainPages)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same folder work and bytes, rendered beforehand.
void BM_PlainFileWrites(benchmark::State& state) {
  const std::vector<BrainPage> pages = MakeExportPages(static_cast<int>(state.range(0)));
  std::vector<std::pair<std::string, std::string>> files;
  const std::string corpus = BenchFolder("plain");
  for (const BrainPage& p : pages) {
    files.emplace_back(corpus + "/brain-pages/" + velmar::server::knowledge::KnowledgeFileName(p),
                       velmar::server::knowledge::RenderBrainPageForKnowledge(p));
  }
  for (auto _ : state) {
    std::filesystem::remove_all(corpus);
    std::filesystem::create_directories(corpus + "/brain-pages");
    for (const auto& [path, text] : files) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("write failed");
      }
      if (fd >= 0) ::close(fd);
    }
  }
  std::filesystem::remove_all(corpus);
}
BENCHMARK(BM_PlainFileWrites)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A mirror document of about 2 MiB.
const std::string& BenchMirror() {
  static const std::string doc = [] {
    std::vector<BrainPage> pages = MakeExportPages(10000);
    std::vector<BrainPage> picked;
    std::string text;
    for (BrainPage& p : pages) {
      picked.push_back(std::move(p));
      if (picked.size() % 100 == 0) {
        text = velmar::server::knowledge::RenderBrainMarkdown("agent-1", picked);
        if (text.size() >= velmar::server::knowledge::kBrainMirrorBodyLimit - 64 * 1024) break;
      }
    }
    return text;
  }();
  return doc;
}

void BM_ParseBrainMirror(benchmark::State& state) {
  const std::string& doc = BenchMirror();
  size_t sections = 0;
  for (auto _ : state) {
    sections = velmar::server::knowledge::ParseBrainMarkdown(doc).size();
    benchmark::DoNotOptimize(sections);
  }
  state.counters["sections"] = static_cast<double>(sections);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseBrainMirror)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareLineSplit(benchmark::State& state) {
  const std::string& doc = BenchMirror();
  for (auto _ : state) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start <= doc.size();) {
      const size_t nl = doc.find('\n', start);
      if (nl == std::string::npos) {
        lines.emplace_back(doc.data() + start, doc.size() - start);
        break;
      }
      lines.emplace_back(doc.data() + start, nl - start);
      start = nl + 1;
    }
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_BareLineSplit)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_ExportBrainPages/10000/real_time", "BM_PlainFileWrites/10000/real_time"},
                   {"BM_ParseBrainMirror/real_time", "BM_BareLineSplit/real_time"}})
