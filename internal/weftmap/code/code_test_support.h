// Test helpers of code extraction (included by its tests only): temporary
// trees, a compact text form of results, one line a node, edge or
// unresolved call, and golden files of that form.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"

namespace velmar::weftmap::code_test {

class TempTree {
 public:
  TempTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "weftmap-code-XXXXXX").string();
    path_ = std::filesystem::canonical(mkdtemp(pattern.data())).string();
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Writes a file below the tree (folders made) and returns its absolute path.
  std::string Write(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = std::filesystem::path(path_) / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets the working folder for the scope (code extraction takes paths as given).
class ScopedWorkingFolder {
 public:
  explicit ScopedWorkingFolder(const std::string& folder) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~ScopedWorkingFolder() { std::filesystem::current_path(saved_); }
  ScopedWorkingFolder(const ScopedWorkingFolder&) = delete;
  ScopedWorkingFolder& operator=(const ScopedWorkingFolder&) = delete;

 private:
  std::filesystem::path saved_;
};

inline std::string CodeTestField(const base::OrderedJson& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end()) return "-";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

// "N <id> | <label> | <file_type> | <source_file> | <location>[ | <score>]",
// "E <source> -<relation>-> <target> <location> <confidence>[ <score>][ w<weight>]",
// "C <caller> -> <callee>[ member] <location>".
inline std::string ResultText(const base::OrderedJson& result) {
  std::string out;
  if (result.contains("error")) out += "error: " + CodeTestField(result, "error") + "\n";
  for (const auto& node : result.value("nodes", base::OrderedJson::array())) {
    out += "N " + CodeTestField(node, "id") + " | " + CodeTestField(node, "label") + " | " +
           CodeTestField(node, "file_type") + " | " + CodeTestField(node, "source_file") + " | " +
           CodeTestField(node, "source_location") +
           (node.contains("confidence_score") ? " | " + CodeTestField(node, "confidence_score") : "") + "\n";
  }
  for (const auto& edge : result.value("edges", base::OrderedJson::array())) {
    out += "E " + CodeTestField(edge, "source") + " -" + CodeTestField(edge, "relation") + "-> " +
           CodeTestField(edge, "target") + " " + CodeTestField(edge, "source_location") + " " +
           CodeTestField(edge, "confidence");
    if (edge.contains("confidence_score")) out += " " + CodeTestField(edge, "confidence_score");
    if (CodeTestField(edge, "weight") != "1.0") out += " w" + CodeTestField(edge, "weight");
    out += "\n";
  }
  for (const auto& call : result.value("raw_calls", base::OrderedJson::array())) {
    out += "C " + CodeTestField(call, "caller_nid") + " -> " + CodeTestField(call, "callee") +
           (call.value("is_member_call", false) ? " member " : " ") + CodeTestField(call, "source_location") + "\n";
  }
  return out;
}

// actual equals <fixture_path>.golden; with VELMAR_UPDATE_GOLDEN set the
// golden file is rewritten instead.
inline void ExpectGolden(const std::string& fixture_path, const std::string& actual) {
  std::string golden_path = fixture_path + ".golden";
  if (std::getenv("VELMAR_UPDATE_GOLDEN") != nullptr) {
    ASSERT_FALSE(base::WriteFileAtomic(golden_path, actual, 0644));
    return;
  }
  auto golden = base::ReadFile(golden_path);
  ASSERT_TRUE(golden.ok()) << golden_path;
  EXPECT_EQ(actual, *golden);
}

}  // namespace velmar::weftmap::code_test
