/*
 * Runs the extractors on small source files written to a temporary tree and compares the results
 * as plain text. Helpers flatten the import edges, rationale nodes or import facts of a result
 * into one string, so that a single comparison covers content, order and absence of extras.
 * Sources are written first and then read by relative path, which is why a test that writes files
 * makes its tree the working folder beforehand. Other tests take the difference of a parse counter
 * around a call to show how often files are parsed, or check the depth limit and the grammar
 * version range.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "weftmap/code/code_extract.h"
#include "weftmap/code/code_test_support.h"

namespace velmar::weftmap {
namespace {

using code_test::ScopedWorkingFolder;
using code_test::TempTree;

// "<relation> <target> <location>" of every import edge of the file.
std::string ImportEdges(const std::string& path) {
  // The suffix picks the extractor, and whatever matches none of the four, such as the .ts files
  // below, goes to ExtractJs.
  auto result = path.ends_with(".py")     ? ExtractPython(path)
                : path.ends_with(".java") ? ExtractJava(path)
                : path.ends_with(".c")    ? ExtractC(path)
                : path.ends_with(".lua")  ? ExtractLua(path)
                                          : ExtractJs(path);
  EXPECT_TRUE(result.ok());
  std::string out;
  for (const auto& edge : (*result)["edges"]) {
    std::string relation = edge["relation"];
    // Other relations of the same result, such as contains or calls, would make the expected
    // strings long, so they are left out here.
    if (relation != "imports" && relation != "imports_from") continue;
    if (!out.empty()) out += "; ";
    // dump() keeps the JSON type of the location visible: a string prints with its quotes as "L1",
    // while the number that the Lua extractor gives prints as a bare 1.
    out += relation + " " + edge["target"].get<std::string>() + " " + edge["source_location"].dump();
  }
  return out;
}

TEST(ImportHandlers, TargetsPerLanguage) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  // The alias has two candidate folders. The web/main.ts case expects the first one, src/lib/x
  // under the tree root, although no such file is ever written, so the mapping does not depend on
  // the target existing.
  tree.Write("tsconfig.json", R"({"compilerOptions": {"baseUrl": ".", "paths": {"~/*": ["src/*", "other/*"]}}})");
  // The // line makes this invalid as strict JSON. The commented/main.ts case expects the plain id
  // x, so the alias is not applied, and the readable config in the parent folder does not step in
  // either.
  tree.Write("commented/tsconfig.json",
             "{\n  // aliases\n  \"compilerOptions\": {\"paths\": {\"~/*\": [\"src/*\"]}}\n}\n");
  // Valid JSON nested 200000 levels deep under a key that does not matter. Extraction must get
  // through it without exhausting the stack, and deep/main.ts again expects x, as if there were no
  // alias.
  tree.Write("deep/tsconfig.json", "{\"compilerOptions\": {\"paths\": {\"~/*\": [\"src/*\"]}}, \"x\": " +
                                       std::string(200000, '[') + std::string(200000, ']') + "}");
  struct Case {
    std::string path;
    std::string source;
    std::string want;
  };
  // Relative imports resolve against the importing file. In a/b/c.py one dot means a/b and two
  // mean a, so ..models becomes a/models.py and the id a_models_py. In src/app.ts a .js suffix
  // turns into .ts and .jsx into .tsx, while './util' without a suffix stays src_util. Imports
  // that are not relative keep a short name: a.b.* gives b, java.util.List gives list and
  // cjson.safe gives safe.
  const Case cases[] = {
      {"deep/main.ts", "import x from '~/lib/x';\n", R"(imports_from x "L1")"},
      {"p.py", "import os.path as p\n", R"(imports os_path "L1")"},
      {"pkg/a.py", "from . import x\n", R"(imports_from pkg_init_py "L1")"},
      {"a/b/c.py", "from ..models import User\n", R"(imports_from a_models_py "L1")"},
      {"q.py", "import json, os\nfrom pkg.sub import y\n",
       R"(imports json "L1"; imports os "L1"; imports_from pkg_sub "L2")"},
      {"src/app.ts", "import a from './util.js';\nimport b from './util';\nimport c from '../lib/w.jsx';\n",
       R"(imports_from src_util_ts "L1"; imports_from src_util "L2"; imports_from lib_w_tsx "L3")"},
      {"web/main.ts", "import x from '~/lib/x';\nimport r from '@scope/pkg/react';\n",
       "imports_from " + MakeCodeId({tree.path() + "/src/lib/x"}) + R"( "L1"; imports_from react "L2")"},
      {"commented/main.ts", "import x from '~/lib/x';\n", R"(imports_from x "L1")"},
      {"J.java", "import a.b.*;\nimport static a.B.c;\nimport java.util.List;\n",
       R"(imports b "L1"; imports c "L2"; imports list "L3")"},
      {"u.c", "#include <sys/types.h>\n#include \"local.h\"\n", R"(imports types "L1"; imports local "L2")"},
      {"m.lua", "local json = require('cjson.safe')\nlocal x = 1\n", "imports safe 1"},
  };
  // The files stay in the tree from case to case, so a later case also sees the sources written by
  // the earlier ones.
  for (const Case& c : cases) {
    tree.Write(c.path, c.source);
    EXPECT_EQ(ImportEdges(c.path), c.want) << c.path;
  }
}

// "<id> <label> -> <target>" of every rationale node and edge.
std::string RationaleLines(const std::string& path) {
  auto result = ExtractPython(path);
  EXPECT_TRUE(result.ok());
  std::string out;
  // Nodes are printed before edges in two separate passes, so the expected strings list the N
  // lines first however many rationales a file has.
  for (const auto& node : (*result)["nodes"]) {
    if (node["file_type"] == "rationale") {
      out += "N " + node["id"].get<std::string>() + " " + node["label"].get<std::string>() + "\n";
    }
  }
  for (const auto& edge : (*result)["edges"]) {
    if (edge["relation"] == "rationale_for") {
      out += "E " + edge["source"].get<std::string>() + " -> " + edge["target"].get<std::string>() + "\n";
    }
  }
  return out;
}

TEST(PythonRationale, DocstringsAndMarkedComments) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  // Longer than a label may be. The label expected below has the newline turned into a space and
  // is cut to 80 characters: 30 for the first line, 1 for the space, 12 for "second line " and 37
  // of the 160 x's.
  const std::string long_text = "First line of a long docstring\nsecond line " + std::string(160, 'x');
  struct Case {
    std::string source;
    std::string want;
  };
  const Case cases[] = {
      // 20 characters: too short; 21: kept.
      {"\"\"\"12345678901234567890\"\"\"\n", ""},
      {"\"\"\"123456789012345678901\"\"\"\n", "N r_rationale_1 123456789012345678901\nE r_rationale_1 -> r_py\n"},
      // A marker inside a function explains the file, not the function.
      {"def f():\n    # TODO: tidy this up\n    pass\n",
       "N r_rationale_2 # TODO: tidy this up\nE r_rationale_2 -> r_py\n"},
      // A marker behind code, or without the space, does not count.
      {"x = 1  # NOTE: not this\n#NOTE: nor this\n", ""},
      // A module whose first statement is an import has no docstring.
      {"import os\n\"\"\"Not the module docstring, though long.\"\"\"\n", ""},
      {"\"\"\"" + long_text + "\"\"\"\n", "N r_rationale_1 " +
                                              ("First line of a long docstring second line " + std::string(37, 'x')) +
                                              "\nE r_rationale_1 -> r_py\n"},
      {"\nclass A:\n    \"\"\"A class docstring long enough.\"\"\"\n\n\n\n# NOTE: explains the file\n",
       "N r_rationale_3 A class docstring long enough.\nN r_rationale_7 # NOTE: explains the file\n"
       "E r_rationale_3 -> r_a\nE r_rationale_7 -> r_py\n"},
      // A decorated method is a function of the file: its docstring explains that node.
      {"class A:\n    @property\n    def size(self):\n        \"\"\"The size of the thing, in bytes.\"\"\"\n"
       "    def plain(self):\n        \"\"\"A method docstring, long enough.\"\"\"\n",
       "N r_rationale_4 The size of the thing, in bytes.\nN r_rationale_6 A method docstring, long enough.\n"
       "E r_rationale_4 -> r_size\nE r_rationale_6 -> r_a_plain\n"},
  };
  for (const Case& c : cases) {
    // The cases share one file name, so their ids all begin with r and differ only through the
    // source.
    tree.Write("r.py", c.source);
    EXPECT_EQ(RationaleLines("r.py"), c.want) << c.source;
  }
}

// A list nested 20000 deep is over the limit of 10000 levels, while one nested 1000 deep is well
// under it.
TEST(SyntaxTreeDepth, TooDeepATreeFailsTheExtraction) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("deep.py", "x = " + std::string(20000, '[') + std::string(20000, ']') + "\n");
  tree.Write("fine.py", "x = " + std::string(1000, '[') + std::string(1000, ']') + "\n");
  // The good file comes first, yet the whole call fails: one file that is too deep leaves no
  // partial record, and the message names that file.
  auto record = Extract({"fine.py", "deep.py"});
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().Message(), "syntax tree too deep (over 10000 levels): deep.py");
  // The good file passes alone, which ties the failure above to deep.py.
  EXPECT_TRUE(Extract({"fine.py"}).ok());
}

}  // namespace
}  // namespace velmar::weftmap

namespace velmar::weftmap {
namespace {

// Flattens facts to one line each, Python before Java. Names follow the colon with a space before
// each, so a fact without names ends in the bare colon, as in "py L3 util:".
std::string FactsText(const ImportFacts& facts) {
  std::string out;
  for (const auto& fact : facts.python) {
    out += "py L" + std::to_string(fact.line) + " " + fact.stem + ":";
    for (const auto& name : fact.names) out += " " + name;
    out += "\n";
  }
  for (const auto& fact : facts.java) out += "java L" + std::to_string(fact.line) + " " + fact.name + "\n";
  return out;
}

TEST(ImportFactsForCrossFilePasses, GatheredFromTheExtractingParse) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("pkg/auth.py",
             "from .models import Response, Request as R\n"
             "from . import models\n"
             "from pkg.util import *\n"
             "class BasicAuth:\n"
             "    def load(self):\n"
             "        from ..core.models import Base\n");
  tree.Write("App.java",
             "import app.model.Foo;\nimport java.util.*;\nimport static a.b.Util.max;\nimport static a.b.Util;\n");
  struct Case {
    std::string path;
    CodeLanguage language;
    std::string want;
  };
  const Case cases[] = {
      {"pkg/auth.py", CodeLanguage::kPython, "py L1 models: Response Request\npy L3 util:\npy L6 models: Base\n"},
      {"App.java", CodeLanguage::kJava, "java L1 Foo\njava L3 Util\njava L4 Util\n"},
  };
  for (const Case& c : cases) {
    ImportFacts facts;
    // The counter keeps running across cases and tests, so only the difference around the call
    // means anything.
    uint64_t before = SyntaxTreesParsed();
    auto result = ExtractWithImportFacts(c.path, c.language, facts);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(SyntaxTreesParsed() - before, 1u) << "one parse for the result, the rationale pass and the facts";
    EXPECT_EQ(FactsText(facts), c.want) << c.path;
    // Gathering the facts on their own must agree with gathering them during extraction, because a
    // cached file takes this way instead.
    auto again = GatherImportFacts(c.path, c.language);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(FactsText(*again), c.want) << c.path;
  }
}

TEST(CallResolution, NamesCompareInUnicodeLowerCase) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  // Neither call is spelled like a plain ASCII match of the class: äpfel() differs from Äpfel in
  // its first letter and ÄPFEL() in the rest. Lower-casing only ASCII letters would leave Ä and ä
  // different.
  tree.Write("fruit.py", "class Äpfel:\n    pass\n\ndef pick():\n    äpfel()\n    ÄPFEL()\n");
  auto result = ExtractPython("fruit.py");
  ASSERT_TRUE(result.ok());
  std::string calls;
  for (const auto& edge : (*result)["edges"]) {
    if (edge["relation"] == "calls")
      calls += edge["source"].get<std::string>() + " -> " + edge["target"].get<std::string>() + "\n";
  }
  // Both calls meet the class, but the same caller and target give one edge. The id is fruit_pfel
  // because the non-ASCII first letter does not survive in ids.
  EXPECT_EQ(calls, "fruit_pick -> fruit_pfel\n");
  // Neither call is left over as unresolved.
  EXPECT_TRUE((*result)["raw_calls"].empty());
}

TEST(ImportFactsForCrossFilePasses, OneParsePerFileAndCachedFilesParsedForFactsAlone) {
  TempTree tree;
  ScopedWorkingFolder cwd(tree.path());
  tree.Write("pkg/a.py", "from .models import User\n");
  tree.Write("Main.java", "import app.model.Foo;\n");
  tree.Write("web.js", "import x from './y';\n");
  const std::vector<std::string> paths = {"pkg/a.py", "Main.java", "web.js"};
  // The path heads the facts of its file, so the comparison also fixes which files are listed and
  // in what order.
  auto facts_text = [](const std::vector<FileImportFacts>& all) {
    std::string out;
    for (const auto& file : all) out += file.path + ":\n" + FactsText(file.facts);
    return out;
  };
  // web.js is missing even as a heading: a JavaScript file contributes no entry to the facts list.
  const std::string want = "pkg/a.py:\npy L1 models: User\nMain.java:\njava L1 Foo\n";
  struct Run {
    uint64_t parses;  // files parsed by the run
  };
  // The order of the runs matters, since the first one fills the cache that the second one uses.
  // On the second run web.js needs no parse, which leaves 2 of the 3 files.
  for (Run run : {Run{3}, Run{2}}) {  // first: every file once; then: the cached Python and Java files again
    // A fresh list for each run, so that facts left from the first run cannot make the second one
    // pass.
    std::vector<FileImportFacts> all;
    ExtractOptions options;
    options.import_facts = &all;
    uint64_t before = SyntaxTreesParsed();
    ASSERT_TRUE(Extract(paths, options).ok());
    EXPECT_EQ(SyntaxTreesParsed() - before, run.parses);
    EXPECT_EQ(facts_text(all), want);
  }
  // Without a facts list the cached run parses nothing.
  uint64_t before = SyntaxTreesParsed();
  ASSERT_TRUE(Extract(paths).ok());
  EXPECT_EQ(SyntaxTreesParsed(), before);
}

// Both sides of the range are probed: max_abi itself is accepted, while one below min_abi and one
// above max_abi are refused.
TEST(ParsingLibraryCheck, GrammarAbiOutsideTheRangeIsNotInstalled) {
  ParsingLibrary library = LinkedParsingLibrary();
  EXPECT_TRUE(GrammarAbiSupported(14, library));
  EXPECT_TRUE(GrammarAbiSupported(library.max_abi, library));
  EXPECT_FALSE(GrammarAbiSupported(library.min_abi - 1, library));
  EXPECT_FALSE(GrammarAbiSupported(library.max_abi + 1, library));
  // Changes the local copy only. The same version 14 that passed above is now refused, so a
  // version in range is not enough without the library.
  library.installed = false;
  EXPECT_FALSE(GrammarAbiSupported(14, library));
}

}  // namespace
}  // namespace velmar::weftmap
