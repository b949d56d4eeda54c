/*
 * Runs whole extractions over small temporary projects and checks the edges the cross-file passes
 * add for Python and Java imports. Each case writes its files, extracts them and reduces the
 * record to one text line per relevant edge, so both the edges and their order are compared. The
 * extraction runs with the temporary tree as working folder, because relative paths are resolved
 * against it. The last test extracts the same tree twice to compare a cached run with a fresh one.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"

namespace velmar::weftmap {
namespace {

using code_test::CodeTestField;
using code_test::ScopedWorkingFolder;
using code_test::TempTree;

// One file to write; path is relative to the temporary tree.
struct SourceFile {
  const char* path;
  const char* content;
};

// The edges the cross-file passes add: Python "uses" and the scored Java
// "imports", one line each.
std::string CrossFileEdges(const base::OrderedJson& record) {
  std::string out;
  for (const auto& edge : record["edges"]) {
    std::string relation = CodeTestField(edge, "relation");
    // Import edges without a score come from elsewhere in the extraction; the score is what marks
    // those of the cross-file Java pass.
    bool java = relation == "imports" && edge.contains("confidence_score");
    if (relation != "uses" && !java) continue;
    out += CodeTestField(edge, "source") + " -" + relation + "-> " + CodeTestField(edge, "target") + " " +
           CodeTestField(edge, "source_location") + " " + CodeTestField(edge, "confidence") + " w" +
           CodeTestField(edge, "weight") + "\n";
  }
  return out;
}

// With absolute false the paths go in as written in the case, so the caller must already have made
// the tree its working folder. A failed extraction is reported here and gives an empty object.
// Warnings are handed back only when asked for.
base::OrderedJson ExtractTree(const TempTree& tree, const std::vector<SourceFile>& files, bool absolute,
                              std::string* warnings = nullptr) {
  std::vector<std::string> paths;
  for (const SourceFile& file : files) {
    std::string written = tree.Write(file.path, file.content);
    paths.push_back(absolute ? written : file.path);
  }
  std::ostringstream progress;
  std::ostringstream warning_lines;
  ExtractOptions options;
  options.progress = &progress;
  options.warnings = &warning_lines;
  auto record = Extract(paths, options);
  EXPECT_TRUE(record.ok()) << record.error().Message();
  if (warnings != nullptr) *warnings = warning_lines.str();
  return record.ok() ? *record : base::OrderedJson::object();
}

constexpr const char* kModels = "class Response:\n    pass\n\nclass Request:\n    pass\n";

// Expected lines follow the loops of the pass: imports in file order, then the names of each
// import, then the local classes. Hence both auth classes appear with Response before either
// appears with Request.
TEST(CrossFileImports, PythonClassesUseTheClassesTheyImport) {
  struct Case {
    const char* name;
    std::vector<SourceFile> files;
    std::string want;
  };
  const Case cases[] = {
      {"each local class uses each imported class",
       {{"pkg/models.py", kModels},
        {"pkg/auth.py",
         "from .models import Response, Request\n\nclass BasicAuth:\n    pass\n\n"
         "class DigestAuth:\n    pass\n"}},
       "pkg_auth_basicauth -uses-> pkg_models_response L1 INFERRED w0.8\n"
       "pkg_auth_digestauth -uses-> pkg_models_response L1 INFERRED w0.8\n"
       "pkg_auth_basicauth -uses-> pkg_models_request L1 INFERRED w0.8\n"
       "pkg_auth_digestauth -uses-> pkg_models_request L1 INFERRED w0.8\n"},
      {"a file without classes adds nothing",
       {{"pkg/models.py", kModels}, {"pkg/plain.py", "from .models import Response\n\ndef f():\n    pass\n"}},
       ""},
      {"a rationale node acts as a local class",
       {{"pkg/models.py", kModels}, {"pkg/noted.py", "from .models import Response\n# NOTE: kept for the old API\n"}},
       "pkg_noted_rationale_2 -uses-> pkg_models_response L1 INFERRED w0.8\n"},
      {"an alias links the name as defined; a module import links nothing",
       {{"pkg/models.py", kModels},
        {"pkg/views.py", "from .models import Response as R\nfrom . import models\n\nclass View:\n    pass\n"}},
       "pkg_views_view -uses-> pkg_models_response L1 INFERRED w0.8\n"},
      {"two files of one name share one index, the later winning",
       {{"a/models.py", "class User:\n    pass\n"},
        {"b/models.py", "class User:\n    pass\n\nclass Group:\n    pass\n"},
        {"c/app.py", "from models import User, Group\nfrom a.models import User\n\nclass App:\n    pass\n"}},
       "c_app_app -uses-> b_models_user L1 INFERRED w0.8\n"
       "c_app_app -uses-> b_models_group L1 INFERRED w0.8\n"
       "c_app_app -uses-> b_models_user L2 INFERRED w0.8\n"},
      {"imports inside functions count; repeated imports repeat their edges",
       {{"pkg/models.py", kModels},
        {"pkg/late.py",
         "class Late:\n    def run(self):\n        from .models import Request\n"
         "        from .models import Request\n"}},
       "pkg_late_late -uses-> pkg_models_request L3 INFERRED w0.8\n"
       "pkg_late_late -uses-> pkg_models_request L4 INFERRED w0.8\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    // Declared after the tree so that it is destroyed first: the old working folder is back before
    // the tree is removed.
    ScopedWorkingFolder cwd(tree.path());
    std::string warnings;
    EXPECT_EQ(CrossFileEdges(ExtractTree(tree, c.files, false, &warnings)), c.want);
    EXPECT_EQ(warnings, "");
  }
}

TEST(CrossFileImports, JavaFilesImportTheProjectClassesTheyName) {
  struct Case {
    const char* name;
    std::vector<SourceFile> files;
    bool absolute;
    std::string want;
  };
  // Class ids hold only the last folder of the path, so a/b/Util.java gives b_util_util. For the
  // static import of a.b.Util.max the class name Util is what is looked up, while List matches no
  // project class and the wildcard names none.
  const Case cases[] = {
      {"every class of the name, once per file and target",
       {{"model/Foo.java", "package app.model;\npublic class Foo {}\n"},
        {"other/Foo.java", "package other;\nclass Foo {}\n"},
        {"app/Main.java", "import app.model.Foo;\nimport other.Foo;\nclass Main {}\n"}},
       false,
       "app_main_java -imports-> model_foo_foo L1 EXTRACTED w1.0\n"
       "app_main_java -imports-> other_foo_foo L1 EXTRACTED w1.0\n"},
      {"library classes and wildcards link nothing; a static import names its class",
       {{"a/b/Util.java", "package a.b;\npublic class Util { static int max() { return 1; } }\n"},
        {"app/Main.java", "import java.util.List;\nimport a.b.*;\nimport static a.b.Util.max;\nclass Main {}\n"}},
       false,
       "app_main_java -imports-> b_util_util L3 EXTRACTED w1.0\n"},
      {"absolute paths: the edge starts at the root-relative file id",
       {{"src/model/Foo.java", "class Foo {}\n"}, {"src/app/Main.java", "import model.Foo;\n"}},
       true,
       "app_main_java -imports-> model_foo_foo L1 EXTRACTED w1.0\n"},
  };
  // The expected start app_main_java in the absolute case holds neither the temporary folder nor
  // the src folder both files share.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    ScopedWorkingFolder cwd(tree.path());
    base::OrderedJson record = ExtractTree(tree, c.files, c.absolute);
    EXPECT_EQ(CrossFileEdges(record), c.want);
    // The importing file's node carries the id the edges start at.
    if (c.absolute) {
      // An edge starting at an id that no node bears would be lost when the graph is built, so the
      // file node must have been given the same relative id.
      bool found = false;
      for (const auto& node : record["nodes"]) found = found || node["id"] == "app_main_java";
      EXPECT_TRUE(found);
    }
  }
}

// The second run writes the same contents again, so results can come from the cache; the edges
// must still be equal, as they depend on all files together and not on one file alone.
TEST(CrossFileImports, CachedFilesResolveAsFreshOnes) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  const std::vector<SourceFile> files = {
      {"pkg/models.py", kModels},
      {"pkg/auth.py", "from .models import Response\n\nclass BasicAuth:\n    pass\n"},
      {"model/Foo.java", "class Foo {}\n"},
      {"app/Main.java", "import model.Foo;\n"}};
  const std::string want =
      "pkg_auth_basicauth -uses-> pkg_models_response L1 INFERRED w0.8\n"
      "app_main_java -imports-> model_foo_foo L1 EXTRACTED w1.0\n";
  EXPECT_EQ(CrossFileEdges(ExtractTree(tree, files, false)), want);
  // The first run has already added to this count, so only the difference tells what the second
  // run parsed.
  uint64_t before = SyntaxTreesParsed();
  EXPECT_EQ(CrossFileEdges(ExtractTree(tree, files, false)), want);
  // Only the importing files with something to link are parsed again.
  EXPECT_EQ(SyntaxTreesParsed() - before, 4u);
}

}  // namespace
}  // namespace velmar::weftmap
