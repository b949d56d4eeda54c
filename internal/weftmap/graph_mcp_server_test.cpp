// The graph MCP server over real pipes, and the token-reduction estimate.
#include "weftmap/graph_mcp_server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "testsupport/testsupport.h"
#include "weftmap/benchmark.h"

namespace velmar::weftmap {
namespace {

using base::OrderedJson;

// A chain n0 - n1 - ... - n9 (9 hops end to end), a hub with an INFERRED
// edge, communities 0 and 1, and one node without a community.
std::string WriteChainGraph(testsupport::TempDir& dir) {
  // OrderedJson keeps keys in insertion order, so the file lists its keys in the order they are
  // written here.
  OrderedJson doc = {{"directed", false}, {"multigraph", false}, {"graph", OrderedJson::object()}};
  doc["nodes"] = OrderedJson::array();
  for (int i = 0; i < 10; ++i) {
    doc["nodes"].push_back({{"label", "Step" + std::to_string(i) + " Node"},
                            {"source_file", "src/s" + std::to_string(i) + ".py"},
                            {"source_location", "L" + std::to_string(i)},
                            {"file_type", "code"},
                            {"id", "n" + std::to_string(i)},
                            {"community", i < 5 ? 0 : 1}});
  }
  // With no file_type and no community, this node makes get_node print empty Type and Community
  // fields. No link touches it either, so its degree is 0 and no path reaches it.
  doc["nodes"].push_back({{"label", "AuthService"}, {"source_file", "auth.py"}, {"id", "auth"}});
  doc["links"] = OrderedJson::array();
  // Nine links join ten nodes. Only n0 - n1 is INFERRED, so graph_stats must report 1 of 9 as 11%
  // and 8 of 9 as 89%.
  for (int i = 0; i < 9; ++i) {
    doc["links"].push_back({{"relation", "calls"},
                            {"confidence", i == 0 ? "INFERRED" : "EXTRACTED"},
                            {"source", "n" + std::to_string(i)},
                            {"target", "n" + std::to_string(i + 1)}});
  }
  const std::string path = dir.Join("graph.json");
  // WriteFileAtomic returns an error that is true on failure, so a false value means the file was
  // written.
  EXPECT_FALSE(base::WriteFileAtomic(path, base::Dump(doc), 0644));
  return path;
}

// Runs the server on a thread over two pipes; writes the requests (with
// blank lines between) and reads every answer line until the server ends.
std::vector<OrderedJson> Exchange(const std::string& graph, const std::vector<std::string>& requests) {
  // Each pipe has one end for the server and one for the test. fdopen hands the server's two ends
  // to FILE streams, whose fclose closes them, so only to_server[1] and from_server[0] are closed
  // by hand.
  int to_server[2];
  int from_server[2];
  EXPECT_EQ(pipe(to_server), 0);
  EXPECT_EQ(pipe(from_server), 0);
  std::FILE* server_in = fdopen(to_server[0], "r");
  std::FILE* server_out = fdopen(from_server[1], "w");
  int status = -1;
  // Closing server_out after Serve returns is what ends the ReadAll below; while that write end
  // stays open, the reader would wait forever.
  std::thread server([&] {
    status = Serve(graph, server_in, server_out);
    std::fclose(server_in);
    std::fclose(server_out);
  });
  std::string input;
  // Each request is followed by an empty line and a line of spaces. Neither may be answered, which
  // the caller's exact count of answers confirms.
  for (const std::string& r : requests) input += r + "\n\n   \n";
  // Writing gets its own thread because a pipe holds a limited amount. If requests were all
  // written before any answer was read, server and test could block on each other's full pipe.
  // Closing to_server[1] is the end of input that makes Serve return.
  std::thread writer([&] {
    EXPECT_FALSE(base::WriteAll(to_server[1], "server input", input));
    close(to_server[1]);
  });
  base::Result<std::string> output = base::ReadAll(from_server[0], "server output");
  writer.join();
  // The join must come before status is read, since the server thread writes that variable.
  server.join();
  close(from_server[0]);
  EXPECT_EQ(status, 0);
  std::vector<OrderedJson> answers;
  // A failed read gives an empty list, which the caller's count check then reports.
  if (!output.ok()) return answers;
  size_t start = 0;
  while (start < output->size()) {
    // When the last line has no newline, end is npos: substr then takes the rest of the text and
    // start moves to its end, which stops the loop.
    const size_t end = output->find('\n', start);
    answers.push_back(OrderedJson::parse(output->substr(start, end - start)));
    start = end == std::string::npos ? output->size() : end + 1;
  }
  return answers;
}

// Both tool and arguments are pasted in unescaped, so tool may hold no quotes or backslashes and
// arguments must already be valid JSON, such as {} for none.
std::string Call(int id, const std::string& tool, const std::string& arguments) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

// Sends four protocol lines and then one tools/call per case through a single server run. Answers
// are matched by position, so the server must reply in request order.
TEST(GraphMcpServer, ProtocolAndToolAnswersOverPipes) {
  testsupport::TempDir dir;
  const std::string graph = WriteChainGraph(dir);
  struct ToolCase {
    std::string tool;
    std::string arguments;
    std::string text;  // exact, or a prefix when prefix is set
    bool prefix = false;
  };
  // Some limits seen here: depth 10 is reported as 6, and depth 0 returns just the start node. The
  // filter "CALL" finds "calls", so it ignores case and accepts part of a name. Step1 to Step8 all
  // have two edges, so god_nodes shows ties in node order. Step0 to step9 takes 9 hops, one over
  // the max_hops of 8 that applies when none is given. Step1 also lists Step0, although the link
  // was stored from n0 to n1, because the graph is undirected.
  const std::vector<ToolCase> cases = {
      {"query_graph", R"({"question":"step0 node","depth":10})", "Traversal: BFS depth=6 | Start: [", true},
      {"query_graph", R"({"question":"step9","depth":0})",
       "Traversal: BFS depth=0 | Start: ['Step9 Node'] | 1 nodes found\n\nNODE Step9 Node [src=src/s9.py loc=L9 "
       "community=1]"},
      {"query_graph", R"({"question":"step9","depth":1,"mode":"xyz"})",
       "Traversal: XYZ depth=1 | Start: ['Step9 Node'] | 2 nodes found\n\n", true},
      {"query_graph", R"({"question":"zz"})", "No matching nodes found."},
      {"get_node", R"({"label":"AuthServicex"})", "No node matching 'authservicex' found."},
      {"get_node", R"({"label":"authservice"})",
       "Node: AuthService\n  ID: auth\n  Source: auth.py \n  Type: \n  Community: \n  Degree: 0"},
      {"get_neighbors", R"({"label":"step1","relation_filter":"CALL"})",
       "Neighbors of Step1 Node:\n  --> Step0 Node [calls] [INFERRED]\n  --> Step2 Node [calls] [EXTRACTED]"},
      {"get_neighbors", R"({"label":"step1","relation_filter":"imports"})", "Neighbors of Step1 Node:"},
      {"get_community", R"({"community_id":1})",
       "Community 1 (5 nodes):\n  Step5 Node [src/s5.py]\n  Step6 Node [src/s6.py]\n  Step7 Node [src/s7.py]\n"
       "  Step8 Node [src/s8.py]\n  Step9 Node [src/s9.py]"},
      {"get_community", R"({"community_id":7})", "Community 7 not found."},
      {"get_community", R"({})", "Error executing get_community: missing required argument 'community_id'"},
      {"god_nodes", R"({"top_n":2})", "God nodes (most connected):\n  1. Step1 Node - 2 edges\n  2. Step2 Node - 2 edges"},
      {"graph_stats", R"({})",
       "Nodes: 11\nEdges: 9\nCommunities: 2\nEXTRACTED: 89%\nINFERRED: 11%\nAMBIGUOUS: 0%\n"},
      {"shortest_path", R"({"source":"step0","target":"step9"})", "Path exceeds max_hops=8 (9 hops found)."},
      {"shortest_path", R"({"source":"step0","target":"step2","max_hops":"x"})",
       "Error executing shortest_path: argument 'max_hops' must be an integer"},
      {"shortest_path", R"({"source":"step0","target":"step2"})",
       "Shortest path (2 hops):\n  Step0 Node --calls [INFERRED]--> Step1 Node --calls [EXTRACTED]--> Step2 Node"},
      {"shortest_path", R"({"source":"step0","target":"authservice"})",
       "No path found between 'Step0 Node' and 'AuthService'."},
      {"shortest_path", R"({"source":"qqq","target":"step2"})", "No node matching source 'qqq' found."},
      {"frobnicate", R"({})", "Unknown tool: frobnicate"},
  };
  // The second line is a notification: it has no id and gets no answer. The other three give
  // answers 0, 1 and 2, the last being the error for the line that is not JSON.
  std::vector<std::string> requests = {
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
      "{not json",
  };
  // Ids start at 100 to stay apart from the protocol ids 0 and 1, so case i must come back as 100
  // + i.
  for (size_t i = 0; i < cases.size(); ++i) requests.push_back(Call(100 + static_cast<int>(i), cases[i].tool, cases[i].arguments));
  const std::vector<OrderedJson> answers = Exchange(graph, requests);
  // This must stop the test on a mismatch, because the checks below index answers by position.
  // Three is the four protocol lines less the notification.
  ASSERT_EQ(answers.size(), 3 + cases.size());
  EXPECT_EQ(answers[0]["result"]["serverInfo"]["name"], "weftmap");
  std::vector<std::string> names;
  for (const auto& tool : answers[1]["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"query_graph", "get_node", "get_neighbors", "get_community", "god_nodes",
                                             "graph_stats", "shortest_path"}));
  // The raw strings need the delimiter j because the schema contains a closing parenthesis
  // followed by a quote, in "(1-6)", which would end a plain raw string. The text comparison also
  // fixes the order of the keys.
  EXPECT_EQ(base::Dump(answers[1]["result"]["tools"][0]["inputSchema"]),
            R"j({"type":"object","properties":{"question":{"type":"string","description":"Natural language question )j"
            R"j(or keyword search"},"mode":{"type":"string","enum":["bfs","dfs"],"default":"bfs","description":"bfs=)j"
            R"j(broad context, dfs=trace a specific path"},"depth":{"type":"integer","default":3,"description":)j"
            R"j("Traversal depth (1-6)"},"token_budget":{"type":"integer","default":2000,"description":"Max output )j"
            R"j(tokens"}},"required":["question"]})j");
  // In JSON-RPC, -32700 is the code for a parse error.
  EXPECT_EQ(answers[2]["error"]["code"], -32700);
  for (size_t i = 0; i < cases.size(); ++i) {
    const OrderedJson& a = answers[3 + i];
    ASSERT_EQ(a["id"], 100 + static_cast<int>(i));
    // Tool failures such as an unknown tool or a missing argument also arrive as result content,
    // not as a JSON-RPC error, so one check serves all cases.
    ASSERT_EQ(a["result"]["content"].size(), 1u) << cases[i].tool;
    const std::string text = a["result"]["content"][0]["text"];
    if (cases[i].prefix) {
      EXPECT_TRUE(text.starts_with(cases[i].text)) << cases[i].tool << " " << cases[i].arguments << "\n" << text;
    } else {
      EXPECT_EQ(text, cases[i].text) << cases[i].tool << " " << cases[i].arguments;
    }
  }
}

// Each bad path must make Serve return 1 with a message on err. graph.txt does not exist either,
// yet it gets the extension message, so the extension is checked before the file is looked for.
TEST(GraphMcpServer, LoadErrors) {
  testsupport::TempDir dir;
  ASSERT_FALSE(base::WriteFileAtomic(dir.Join("bad.json"), "{\"nodes\": [", 0644));
  struct Case {
    std::string path;
    std::string err;
  };
  const std::vector<Case> cases = {
      {dir.Join("graph.txt"), "error: Graph path must be a .json file, got: '" + dir.Join("graph.txt") + "'\n"},
      {dir.Join("none.json"), "error: Graph file not found: " + dir.Join("none.json") + "\n"},
      {dir.Join("bad.json"), "error: graph.json is corrupted ("},
  };
  for (const Case& c : cases) {
    char* text = nullptr;
    size_t size = 0;
    // The buffer and its size are only settled once the stream is flushed or closed, so err is
    // closed before the text is copied. The buffer is then the caller's to free.
    std::FILE* err = open_memstream(&text, &size);
    // An input that ends at once keeps the test from hanging if Serve were to get past loading; it
    // would return 0 and fail the check.
    std::FILE* in = std::fopen("/dev/null", "r");
    EXPECT_EQ(Serve(c.path, in, stdout, err), 1);
    std::fclose(in);
    std::fclose(err);
    const std::string got(text, size);
    std::free(text);
    EXPECT_TRUE(got.starts_with(c.err)) << got;
    // The parser's own detail stands in the middle of this message, so just its two ends are
    // compared.
    if (c.path.ends_with("bad.json")) {
      EXPECT_TRUE(got.ends_with("). Re-run velmar-weftmap update to rebuild.\n")) << got;
    }
  }
}

TEST(WeftmapBenchmark, EstimateAndReport) {
  testsupport::TempDir dir;
  OrderedJson doc = {{"directed", false}, {"multigraph", false}, {"graph", OrderedJson::object()}};
  doc["nodes"] = OrderedJson::array();
  // The ids are numbers here, not strings as in the chain graph, and the links below refer to them
  // as numbers.
  for (int i = 0; i < 200; ++i) doc["nodes"].push_back({{"label", "thing " + std::to_string(i)}, {"id", i}});
  doc["nodes"][0]["label"] = "authentication";
  // No default question matches "abc"; it is reached over the one edge from node 0.
  doc["nodes"][1]["label"] = "abc";
  doc["links"] = {{{"source", 0}, {"target", 1}, {"relation", "r"}}};
  const std::string path = dir.Join("graph.json");
  ASSERT_FALSE(base::WriteFileAtomic(path, base::Dump(doc), 0644));

  base::Result<OrderedJson> result = RunBenchmark(path);
  ASSERT_TRUE(result.ok());
  // 200 nodes -> 10,000 words -> 13,333 tokens.
  // "the" lies inside "authentication", so four questions
  // match; each reaches both nodes: "NODE authentication src= loc=\nNODE abc src= loc=\n
  // EDGE authentication --r--> abc" is 79 characters, 19 tokens.
  EXPECT_EQ(base::Dump(*result),
            R"({"corpus_tokens":13333,"corpus_words":10000,"nodes":200,"edges":1,"avg_query_tokens":19,)"
            R"("reduction_ratio":701.7,"per_question":[{"question":"how does authentication work",)"
            R"("query_tokens":19,"reduction":701.7},{"question":"what is the main entry point",)"
            R"("query_tokens":19,"reduction":701.7},{"question":"what connects the data layer to the api",)"
            R"("query_tokens":19,"reduction":701.7},{"question":"what are the core abstractions",)"
            R"("query_tokens":19,"reduction":701.7}]})");
  // The line character takes several bytes in UTF-8, so it is appended as a string fifty times.
  const std::string rule = [] {
    std::string r;
    for (int i = 0; i < 50; ++i) r += "\u2500";
    return r;
  }();
  EXPECT_EQ(BenchmarkText(*result), "\nweftmap token reduction benchmark\n" + rule +
                                        "\n  Corpus:          10,000 words \u2192 ~13,333 tokens (naive)\n"
                                        "  Graph:           200 nodes, 1 edges\n  Avg query cost:  ~19 tokens\n"
                                        "  Reduction:       701.7x fewer tokens per query\n\n  Per question:\n"
                                        "    [701.7x] how does authentication work\n    [701.7x] what is the main entry point\n"
                                        "    [701.7x] what connects the data layer to the api\n"
                                        "    [701.7x] what are the core abstractions\n\n");

  // A three-character text costs one token, not zero.
  EXPECT_EQ(EstimateTokens("abc"), 1);
  // Four characters make a token: 8 / 4 = 2, while 3 / 4 would round down to 0 and is raised to 1.
  EXPECT_EQ(EstimateTokens("abcdefgh"), 2);
  // A given word count replaces the estimate from the node count: 75 words give 100 tokens, the
  // same ratio as 10,000 to 13,333.
  base::Result<OrderedJson> given = RunBenchmark(path, 75, {"abc"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ((*given)["corpus_tokens"], 100);
  // "nothing" contains "thing" but still finds no node, because the word must lie inside the label
  // and not the reverse. A run without matches still succeeds and carries its message in the
  // result, whereas a missing file is a real error.
  base::Result<OrderedJson> none = RunBenchmark(path, std::nullopt, {"to be or", "nothing"});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(BenchmarkText(*none),
            "Benchmark error: No matching nodes found for sample questions. Build the graph first.\n");
  EXPECT_FALSE(RunBenchmark(dir.Join("none.json")).ok());

  struct Rounding {
    double value;
    std::string text;
  };
  // 12.25 and 0.75 are exact in binary, so they are true ties and go to the even digit, 12.2 and
  // 0.8. The double nearest to 12.35 lies just below it and so gives 12.3.
  for (const Rounding& r : std::vector<Rounding>{{12.25, "12.2"}, {12.35, "12.3"}, {0.75, "0.8"}, {12.0, "12.0"}}) {
    EXPECT_EQ(OneDecimal(r.value), r.text) << r.value;
  }
}

}  // namespace
}  // namespace velmar::weftmap
