/*
 * These tests drive the two web tools through the same entry an agent uses: a row becomes a tool,
 * gets JSON text as input, and its answer or error message is compared as an exact string.
 * In-process fake servers play the web, and a test queues its replies before the call that will
 * consume them, then reads back the recorded requests. Fetch tests must open up the servers'
 * loopback ports through a replaced address check, while the policy tests keep the production
 * check. Search tests instead point the base URL at the fake server.
 */
#include "tools/web/web_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/json_text.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"

namespace velmar::tools {
namespace {

using testsupport::FakeModelServer;
using testsupport::FakeReply;

// Success and failure share one text field, so a test can compare or print the outcome without
// first branching on which kind it is.
struct WebCallResult {
  bool ok = false;
  std::string text;  // the answer, or the error's message
};

// Builds a fresh tool from the row for this one call. A test that reuses a row passes a copy here,
// so its own row stays usable for the next call.
WebCallResult CallWebTool(ToolRow row, const std::string& input) {
  base::Result<std::string> r = MakeTool(std::move(row))->Execute(base::Context::Background(), input);
  return r.ok() ? WebCallResult{true, *r} : WebCallResult{false, r.error().Message()};
}

// The fetch's own transport, except that the named loopback ports of the
// test's servers pass the address check and host names are answered from
// names (a name not there is unknown).
provider::HttpClientOptions WebTestTransport(std::set<int> allowed_ports,
                                             std::map<std::string, std::vector<std::string>> names = {}) {
  // Starting from the production options keeps the redirect and time limits under test; the two
  // hooks below are the only settings replaced.
  provider::HttpClientOptions options = WebFetchTransport();
  // The port set is captured by value because the options, and the client made from them, outlive
  // this function's parameters.
  options.check_address = [allowed_ports](const provider::SocketAddress& address) -> base::Error {
    if (address.host == "127.0.0.1" && allowed_ports.count(address.port) > 0) return {};
    return base::Error::New("test policy: refused " + address.HostPort());
  };
  // An unlisted name fails here instead of going to real DNS, so no test depends on the network.
  options.resolve = [names](const std::string& host) -> base::Result<std::vector<std::string>> {
    auto it = names.find(host);
    if (it == names.end()) return base::Error::New("lookup " + host + ": no such host");
    return it->second;
  };
  return options;
}

std::string FetchInput(const std::string& url, const std::string& headers = "") {
  std::string input = R"({"url":")" + url + "\"";
  if (!headers.empty()) input += R"(,"headers":)" + headers;
  return input + "}";
}

TEST(WebFetch, RefusesInputBeforeAnyRequest) {
  struct Case {
    std::string input;
    std::string want;
  };
  // The cases cover JSON decoding, the URL checks and the header checks. The two x.test cases have
  // valid URLs, so their header errors also show that headers are judged before the name is looked
  // up; otherwise the resolver's "no such host" would be the answer.
  const std::vector<Case> cases = {
      {"", "WebFetch: invalid input: json: invalid JSON: empty input"},
      {R"({"url":"   "})", "WebFetch: url is required"},
      {R"({"url":"file:///etc/passwd"})", "WebFetch: only http/https schemes are allowed, got \"file\""},
      {R"({"url":"ftp://example.com/x"})", "WebFetch: only http/https schemes are allowed, got \"ftp\""},
      {R"({"url":"example.com/page"})", "WebFetch: only http/https schemes are allowed, got \"\""},
      {R"({"url":"http://"})", "WebFetch: url has no hostname"},
      {R"({"url":"https:///path"})", "WebFetch: url has no hostname"},
      {R"({"url":"http:relative"})", "WebFetch: url has no hostname"},
      {R"({"url":":nothing"})", "WebFetch: parse url: parse \":nothing\": missing protocol scheme"},
      {R"({"url":"http://x","headers":["a"]})",
       "WebFetch: invalid input: json: cannot unmarshal array into field \"headers\" of type map[string]string"},
      {R"({"url":"http://x","headers":{"X-A":1}})",
       "WebFetch: invalid input: json: cannot unmarshal number 1 into field \"headers\" of type string"},
      {R"({"url":"http://x.test/","headers":{"X-A":"a\r\nInjected: 1"}})",
       "WebFetch: Get \"http://x.test/\": net/http: invalid header field value for \"X-A\""},
      {R"({"url":"http://x.test/","headers":{"bad name":"v"}})",
       "WebFetch: Get \"http://x.test/\": net/http: invalid header field name \"bad name\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // No port is allowed and no name is known, so input that slipped past the checks would fail
    // with a different message and not match.
    WebCallResult got = CallWebTool(WebFetchToolRow(WebTestTransport({})), c.input);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.text, c.want);
  }
}

TEST(WebFetchAddressPolicy, RefusesInternalTargetsAndAllowsTheRest) {
  struct Case {
    std::string host;
    bool blocked;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", true},        {"127.255.0.9", true},       {"10.1.2.3", true},
      {"172.16.0.1", true},       {"172.31.255.255", true},    {"172.32.0.1", false},
      {"192.168.1.1", true},      {"169.254.169.254", true},   {"224.0.0.251", true},
      {"224.0.1.1", false},       {"0.0.0.0", true},           {"0.1.2.3", true},
      {"100.64.0.1", false},      {"8.8.8.8", false},          {"::1", true},
      {"::", true},               {"fe80::1", true},           {"febf::1", true},
      {"fec0::1", false},         {"fc00::1", true},           {"fd12:3456::1", true},
      {"ff02::1", true},          {"ff12::2", true},           {"ff05::1", false},
      {"::ffff:127.0.0.1", true}, {"::ffff:10.0.0.1", true},   {"::ffff:8.8.8.8", false},
      {"::127.0.0.1", true},      {"64:ff9b::a01:203", true},  {"64:ff9b::808:808", false},
      {"2001:4860::8888", false}, {"2606:4700::1111", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    provider::SocketAddress address{c.host, 443};
    base::Error err = BlockPrivateAddresses(address);
    if (c.blocked) {
      // The expected text is built with HostPort, so IPv6 hosts appear in brackets, as in
      // [::1]:443.
      EXPECT_EQ(err.Message(), "WebFetch: blocked private/loopback target " + address.HostPort());
    } else {
      EXPECT_FALSE(err) << err.Message();
    }
  }
  // A host that cannot be parsed as an address is an error as well, not a pass.
  EXPECT_EQ(BlockPrivateAddresses({"not-an-ip", 80}).Message(),
            "WebFetch: cannot parse resolved address \"not-an-ip:80\"");
}

TEST(WebFetchAddressPolicy, DefaultPolicyRefusesNamesAtConnectionTime) {
  FakeModelServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string address;
    std::string want_target;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:" + port},
      {"10.1.2.3", "10.1.2.3:" + port},
      {"169.254.169.254", "169.254.169.254:" + port},
      {"::1", "[::1]:" + port},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:" + port},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // The production policy, with only the name answered by the test.
    provider::HttpClientOptions transport = WebFetchTransport();
    // Every name resolves to the case's address. The address is copied into the closure, which is
    // copied along with the transport.
    transport.resolve = [address = c.address](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{address};
    };
    const std::string url = "http://inside.test:" + port + "/";
    WebCallResult got = CallWebTool(WebFetchToolRow(transport), FetchInput(url));
    EXPECT_FALSE(got.ok);
    // The message names the address the lookup gave, not inside.test, which shows that the
    // judgement falls on the resolved address. The outer prefix comes from the request, the inner
    // one from the policy.
    EXPECT_EQ(got.text, "WebFetch: Get \"" + url + "\": WebFetch: blocked private/loopback target " + c.want_target);
  }
  EXPECT_EQ(server.Requests().size(), 0u);

  // A loopback literal is judged the same way.
  WebCallResult literal = CallWebTool(WebFetchToolRow(), FetchInput(server.URL("/")));
  // This row uses the overload without a transport, so neither the resolver nor the check is the
  // test's own.
  EXPECT_EQ(literal.text, "WebFetch: Get \"" + server.URL("/") +
                              "\": WebFetch: blocked private/loopback target 127.0.0.1:" + port);
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(WebFetchAddressPolicy, OnlyTheAllowedServerIsReachedOnEveryHop) {
  FakeModelServer allowed;
  FakeModelServer other;
  const std::string port = std::to_string(allowed.port());

  // Its redirect to another loopback port is refused on the connection.
  allowed.Enqueue(FakeReply::Redirect(302, other.URL("/admin")));
  // Only the first server's port is allowed. The first hop therefore succeeds, and the error names
  // the redirect's target URL instead of the one given as input.
  WebCallResult redirected = CallWebTool(WebFetchToolRow(WebTestTransport({allowed.port()})), FetchInput(allowed.URL("/")));
  EXPECT_FALSE(redirected.ok);
  EXPECT_EQ(redirected.text, "WebFetch: Get \"" + other.URL("/admin") + "\": test policy: refused 127.0.0.1:" +
                                 std::to_string(other.port()));
  EXPECT_EQ(other.Requests().size(), 0u);

  // A name answered first with the server and then (rebinding) with a
  // refused address: the second connection is refused.
  int lookups = 0;
  // Guards the lookup counter in case the client resolves names on another thread.
  std::mutex lookups_mu;
  provider::HttpClientOptions transport = WebTestTransport({allowed.port()});
  // Captures by reference, so the counter and mutex are declared before the transport and the row,
  // which are destroyed first.
  transport.resolve = [&](const std::string&) -> base::Result<std::vector<std::string>> {
    std::lock_guard<std::mutex> lock(lookups_mu);
    return std::vector<std::string>{lookups++ == 0 ? "127.0.0.1" : "10.0.0.7"};
  };
  // Both calls go through the same row. The second is still expected to look the name up again and
  // have its new address judged, not to ride on the first call's connection or answer.
  ToolRow row = WebFetchToolRow(transport);
  const std::string url = "http://rebind.test:" + port + "/";
  allowed.Enqueue(FakeReply::Html(200, "<p>first</p>"));
  WebCallResult first = CallWebTool(row, FetchInput(url));
  EXPECT_TRUE(first.ok) << first.text;
  WebCallResult second = CallWebTool(row, FetchInput(url));
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.text, "WebFetch: Get \"" + url + "\": test policy: refused 10.0.0.7:" + port);
}

TEST(WebFetch, BodiesLimitsAndConversion) {
  FakeModelServer server;
  // Makes a 200 reply with a chosen Content-Type, including an empty one, which the plain Html
  // helper does not offer.
  auto typed = [](std::string content_type, std::string body) {
    FakeReply r = FakeReply::Html(200, std::move(body));
    r.content_type = std::move(content_type);
    return r;
  };
  const std::string page =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/htmlmarkdown/testdata/article.html"))).value();
  const std::string page_md =
      VELMAR_MUST(base::ReadFile(testsupport::SourcePath("internal/htmlmarkdown/testdata/article.md"))).value();
  struct Case {
    std::string name;
    FakeReply reply;
    std::string want;  // the whole answer, with URL in place of the address
  };
  // 51200 is 50 × 1024, the body cap. At exactly this size no truncated field appears; one more
  // byte keeps bytes at 51200 and adds "truncated":true.
  const std::string exact(51200, 'a');
  std::string too_deep;
  std::string too_deep_escaped;
  for (int i = 0; i < 600; ++i) {
    too_deep += "<b>";
    too_deep_escaped += "\\u003cb\\u003e";
  }
  // The bytes field counts the body as received, before trimming or conversion: the plain-text
  // case has 24 bytes although its content loses the surrounding white space. The JSON case shows
  // the media type reported in lower case.
  const std::vector<Case> cases = {
      {"exactly the cap", typed("text/plain", exact),
       R"({"url":"URL","content_type":"text/plain","bytes":51200,"content":")" + exact + "\"}"},
      {"one byte more", typed("text/plain", exact + "b"),
       R"({"url":"URL","content_type":"text/plain","bytes":51200,"truncated":true,"content":")" + exact + "\"}"},
      {"plain text kept, trimmed", typed("text/plain; charset=utf-8", "\n  <b>kept</b> & as is \n"),
       R"({"url":"URL","content_type":"text/plain; charset=utf-8","bytes":24,"content":"\u003cb\u003ekept\u003c/b\u003e \u0026 as is"})"},
      {"json kept", typed("Application/JSON", R"( {"a":1} )"),
       R"({"url":"URL","content_type":"application/json","bytes":9,"content":"{\"a\":1}"})"},
      {"xhtml converted", typed("application/xhtml+xml", "<p>Hi <em>there</em></p>"),
       R"({"url":"URL","content_type":"application/xhtml+xml","bytes":24,"content":"Hi _there_"})"},
      {"html the converter refuses is kept as it came", typed("text/html", too_deep + "x"),
       R"({"url":"URL","content_type":"text/html","bytes":1801,"content":")" + too_deep_escaped + "x\"}"},
      {"no type", typed("", "raw"), R"({"url":"URL","content_type":"","bytes":3,"content":"raw"})"},
  };
  ToolRow row = WebFetchToolRow(WebTestTransport({server.port()}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Enqueue(c.reply);
    // The case's index becomes the path, so each URL is distinct. This needs c to be a reference
    // into the vector, since a copy would make the pointer difference meaningless.
    const std::string url = server.URL("/" + std::to_string(&c - cases.data()));
    WebCallResult got = CallWebTool(row, FetchInput(url));
    ASSERT_TRUE(got.ok) << got.text;
    std::string want = c.want;
    // Replaces just the first "URL", which is the value of the url field because that field comes
    // first.
    want.replace(want.find("URL"), 3, url);
    EXPECT_EQ(got.text, want);
  }

  // An HTML page comes back as the golden Markdown.
  server.Enqueue(typed("text/html; charset=utf-8", page));
  WebCallResult html = CallWebTool(row, FetchInput(server.URL("/article")));
  ASSERT_TRUE(html.ok) << html.text;
  base::JsonWriter w;
  w.String(page_md);
  // The closing brace in the searched text pins content as the last field and shows that nothing
  // follows the golden Markdown.
  EXPECT_NE(html.text.find(R"("content":)" + base::EscapeHTMLInJSON(w.str()) + "}"), std::string::npos) << html.text;

  // An error status: code and status text, body unread.
  server.Enqueue(FakeReply::Html(404, "<p>gone</p>"));
  EXPECT_EQ(CallWebTool(row, FetchInput(server.URL("/missing"))).text, "WebFetch: HTTP 404 404 Not Found");
}

TEST(WebFetch, HeadersRedirectsAndFinalURL) {
  FakeModelServer first;
  FakeModelServer second;
  ToolRow row = WebFetchToolRow(WebTestTransport({first.port(), second.port()}, {{"docs.test", {"127.0.0.1"}}}));

  // Defaults, replaced by the input's headers (names made canonical); no
  // final_url when nothing redirected.
  first.Enqueue(FakeReply::Html(200, "ok"));
  WebCallResult plain = CallWebTool(row, FetchInput(first.URL("/a"), R"({"user-agent":"probe/1","x-extra":"1"})"));
  ASSERT_TRUE(plain.ok) << plain.text;
  EXPECT_EQ(plain.text.find("final_url"), std::string::npos) << plain.text;
  auto requests = first.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("user-agent"), "probe/1");
  // An input header replaces just the default of the same name, so overriding User-Agent leaves
  // the default Accept in place.
  EXPECT_EQ(requests[0].Header("accept"), "text/html,application/xhtml+xml,text/plain;q=0.9,*/*;q=0.5");
  EXPECT_EQ(requests[0].Header("x-extra"), "1");
  first.Enqueue(FakeReply::Html(200, "ok"));
  ASSERT_TRUE(CallWebTool(row, FetchInput(first.URL("/b"))).ok);
  EXPECT_EQ(first.Requests()[1].Header("user-agent"), "velmar/0.1 (+https://github.com/velmar-dev/velmar)");

  // A redirect to another host: final_url, and the credentials stay behind.
  const std::string start = "http://docs.test:" + std::to_string(first.port()) + "/login";
  first.Enqueue(FakeReply::Redirect(302, second.URL("/landing")));
  second.Enqueue(FakeReply::Html(200, "<h1>Landing</h1>"));
  WebCallResult moved =
      CallWebTool(row, FetchInput(start, R"({"Authorization":"Bearer secret","Cookie":"s=1","X-Keep":"k"})"));
  ASSERT_TRUE(moved.ok) << moved.text;
  // url stays as the caller gave it, while final_url, type and size describe the page reached;
  // <h1>Landing</h1> is 16 bytes.
  EXPECT_EQ(moved.text, R"({"url":")" + start + R"(","final_url":")" + second.URL("/landing") +
                            R"(","content_type":"text/html; charset=utf-8","bytes":16,"content":"# Landing"})");
  // Index 2 because /a and /b came first. The original host does receive the credentials; they are
  // dropped on the hop to another host, where X-Keep still goes along.
  EXPECT_EQ(first.Requests()[2].Header("authorization"), "Bearer secret");
  auto landed = second.Requests();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_FALSE(landed[0].HasHeader("authorization"));
  EXPECT_FALSE(landed[0].HasHeader("cookie"));
  EXPECT_EQ(landed[0].Header("x-keep"), "k");
}

TEST(WebFetch, TimeLimitsEndTheCall) {
  FakeModelServer server;
  provider::HttpClientOptions transport = WebTestTransport({server.port()});
  // The head limit is well below the whole-call limit, so each half of the test can tell by the
  // message which of the two ended the call.
  transport.head_timeout = std::chrono::milliseconds(300);
  transport.timeout = std::chrono::milliseconds(1500);
  ToolRow row = WebFetchToolRow(transport);

  FakeReply silent = FakeReply::Html(200, "late");
  // Five seconds outlasts both limits; the 300 ms one expires first, hence the message about
  // response headers.
  silent.head_delay = std::chrono::seconds(5);
  server.Enqueue(silent);
  const std::string url = server.URL("/slow-head");
  EXPECT_EQ(CallWebTool(row, FetchInput(url)).text,
            "WebFetch: Get \"" + url + "\": timeout awaiting response headers");

  FakeReply stalled = FakeReply::Html(200, std::string(1000, 'x'));
  // Here the head arrives and the body stalls, so the head limit no longer applies and the 1500 ms
  // limit ends the call. The "read body" prefix confirms how far it got.
  stalled.hang_after = 10;
  server.Enqueue(stalled);
  WebCallResult body = CallWebTool(row, FetchInput(server.URL("/slow-body")));
  EXPECT_EQ(body.text,
            "WebFetch: read body: context deadline exceeded (Client.Timeout or context cancellation while reading body)");
}

TEST(WebFetch, ConcurrencyOneRowServesOverlappingCalls) {
  FakeModelServer server;
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 3;
  // All 12 replies are identical, so it does not matter which thread's request takes which one.
  for (int i = 0; i < kThreads * kCallsEach; ++i) server.Enqueue(FakeReply::Html(200, "<p>same page</p>"));
  std::shared_ptr<runtime::Tool> tool = MakeTool(WebFetchToolRow(WebTestTransport({server.port()})));
  // Sized up front so that threads write to separate elements and need no lock: thread 2, call 1
  // owns slot 2 × 3 + 1 = 7.
  std::vector<std::string> answers(kThreads * kCallsEach);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and stays alive until the joins.
    threads.emplace_back([&, t] {
      for (int c = 0; c < kCallsEach; ++c) {
        base::Result<std::string> r = tool->Execute(base::Context::Background(), FetchInput(server.URL("/p")));
        answers[t * kCallsEach + c] = r.ok() ? *r : r.error().Message();
      }
    });
  }
  // The answers may be read only after every thread has been joined.
  for (std::thread& thread : threads) thread.join();
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer, R"({"url":")" + server.URL("/p") +
                          R"(","content_type":"text/html; charset=utf-8","bytes":16,"content":"same page"})");
  }
}

// Rows made here point at this fixture's server, so the fixture must live as long as they are
// used. The timeout keeps its default.
struct WebSearchFixture {
  FakeModelServer server;
  ToolRow Row(std::string key = "k-123") {
    return WebSearchToolRow({.api_key = std::move(key), .base_url = server.URL()});
  }
};

TEST(WebSearch, AsksWithClampedCountAndMapsResults) {
  WebSearchFixture f;
  struct Case {
    std::string input;
    std::string want_count;
  };
  // A count of 0 behaves like a missing one and gives 5, 50 is cut to 10, and 3 passes unchanged.
  const std::vector<Case> cases = {
      {R"({"query":" go  lang & c++ ","count":0})", "5"},
      {R"({"query":"x","count":50})", "10"},
      {R"({"query":"x","count":3})", "3"},
      {R"({"query":"x"})", "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // The extra field is not part of the mapping and must not make the parse fail.
    f.server.Enqueue(FakeReply::Json(200, R"({"web":{"results":[{"title":"T <1>","url":"https://a.example/","description":"d","extra":1}]}})"));
    WebCallResult got = CallWebTool(f.Row(), c.input);
    ASSERT_TRUE(got.ok) << got.text;
    // The server is shared by all cases, so the latest request is the one that belongs to this
    // case.
    auto req = f.server.Requests().back();
    EXPECT_EQ(req.method, "GET");
    // The query is trimmed at its ends only: the two inner spaces become "++", & becomes %26 and
    // each literal plus becomes %2B.
    const std::string q = &c == cases.data() ? "go++lang+%26+c%2B%2B" : "x";
    EXPECT_EQ(req.path, "/res/v1/web/search?count=" + c.want_count + "&q=" + q + "&safesearch=moderate");
    EXPECT_EQ(req.Header("x-subscription-token"), "k-123");
    EXPECT_EQ(req.Header("accept"), "application/json");
    EXPECT_EQ(req.Header("accept-encoding"), "identity");
  }
  f.server.Enqueue(FakeReply::Json(200, R"({"web":{"results":[{"title":"T <1>","url":"https://a.example/","description":"d"},{"title":"U"}]}})"));
  // description comes back as snippet, fields absent from a result become empty strings, and count
  // is the number of results returned, here 2, not the number asked for.
  EXPECT_EQ(CallWebTool(f.Row(), R"({"query":" q "})").text,
            R"({"query":"q","count":2,"results":[{"title":"T \u003c1\u003e","url":"https://a.example/","snippet":"d"},)"
            R"({"title":"U","url":"","snippet":""}]})");
}

TEST(WebSearch, FailuresAndEmptyAnswers) {
  WebSearchFixture f;
  // Blank query and missing key: refused before any request.
  EXPECT_EQ(CallWebTool(f.Row(), R"({"query":"   "})").text, "WebSearch: query is required");
  EXPECT_EQ(CallWebTool(f.Row(""), R"({"query":"x"})").text, "WebSearch: BRAVE_SEARCH_API_KEY is not configured");
  EXPECT_EQ(CallWebTool(f.Row(), "").text, "WebSearch: invalid input: json: invalid JSON: empty input");
  EXPECT_EQ(f.server.Requests().size(), 0u);

  struct Case {
    FakeReply reply;
    std::string want;
  };
  const std::string long_body(300, 'r');
  // An error body is quoted up to 200 bytes, so 300 are cut. The 302 is reported as a failure
  // instead of being followed, which keeps the key from travelling to the redirect's target. A
  // missing web object or null results is an ordinary empty answer, and byte positions in parse
  // errors count from 1: in "not json" the unexpected 'o' is byte 2.
  const std::vector<Case> cases = {
      {FakeReply::Json(429, long_body), "WebSearch: HTTP 429: " + long_body.substr(0, 200)},
      {FakeReply::Redirect(302, "http://127.0.0.1:1/steal"), "WebSearch: HTTP 302: "},
      {FakeReply::Json(200, R"({"type":"search"})"), R"({"query":"x","count":0,"results":[]})"},
      {FakeReply::Json(200, R"({"web":{"results":null}})"), R"({"query":"x","count":0,"results":[]})"},
      {FakeReply::Json(200, "not json"), "WebSearch: parse response: invalid JSON at byte 2: unexpected 'o'"},
      {FakeReply::Json(200, R"({"web":{"results":[{"title":5}]}})"),
       "WebSearch: parse response: json: cannot unmarshal number into field \"web.results.title\" of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    f.server.Enqueue(c.reply);
    EXPECT_EQ(CallWebTool(f.Row(), R"({"query":"x"})").text, c.want);
  }
}

}  // namespace
}  // namespace velmar::tools
