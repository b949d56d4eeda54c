// The fetch guard and `add`'s ingestion against a local server. The test
// policy lets connections reach only the local server's address and port;
// public addresses are judged by the policy alone and never connected.
#include "weftmap/ingest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"
#include "weftmap/sanitize.h"
#include "weftmap/transcribe.h"

namespace velmar::weftmap {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeReply;

// Shared set-up of the ingestion tests. The constructor replaces the guard's two hooks: names
// resolve from a fixed table, without DNS, and one address and port, those of server_, are exempt
// from the address policy. Both hooks capture this, so a copy of guard_, such as the one inside
// Options(), must not be used after the fixture is gone.
class IngestFixture : public ::testing::Test {
 protected:
  IngestFixture() {
    guard_.refuse = [this](const std::string& address, int port) {
      if (address == "127.0.0.1" && port == server_.port()) return false;
      return IsRefusedAddress(address);
    };
    // A name outside the table gives this error, whose text GuardRefusals expects to find inside
    // the guard's own message for nowhere.invalid.
    guard_.resolve = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
      if (host == "rebind.example") {
        // Public for the guard's look-up, private for the connection.
        return std::vector<std::string>{rebind_calls_++ == 0 ? "93.184.216.34" : "10.1.2.3"};
      }
      // The link hosts get public addresses so that their URLs can pass the guard, while Options()
      // points the services' endpoints at server_. "h" leads to the loopback address, so a URL
      // with a short host name and the server's port reaches server_ too.
      const std::map<std::string, std::string> names = {
          {"x.com", "104.244.42.1"}, {"arxiv.org", "151.101.1.1"}, {"h", "127.0.0.1"}, {"public.example", "8.8.8.8"}};
      if (auto it = names.find(host); it != names.end()) return std::vector<std::string>{it->second};
      return base::Error::New("[Errno -2] Name or service not known");
    };
  }

  // Each call builds fresh options with their own copy of the guard, so a test can change one set
  // without touching the next. Progress lines from every set land in the same printed_, in the
  // order they were printed.
  IngestOptions Options() {
    IngestOptions o;
    o.target_dir = dir_.Join("raw");
    o.guard = guard_;
    o.oembed_endpoint = server_.URL("/oembed");
    o.arxiv_abs_base = server_.URL("/abs/");
    o.print = [this](std::string_view line) { printed_.emplace_back(line); };
    return o;
  }

  // An unreadable file gives a marker text, so the comparison that follows fails and the test goes
  // on, where dereferencing the failed result would not be allowed.
  std::string Read(const std::string& path) {
    base::Result<std::string> text = base::ReadFile(path);
    return text.ok() ? *text : "<unreadable>";
  }

  testsupport::FakeModelServer server_;
  testsupport::TempDir dir_;
  FetchGuard guard_;
  // Look-ups of rebind.example so far: the post-increment gives the public address while it is 0
  // and the private one from then on. Each test has its own fixture, so the count starts again at
  // 0.
  std::atomic<int> rebind_calls_{0};
  std::vector<std::string> printed_;
};

// Runs ValidateUrl over a table of URLs, then the address policy by itself. No reply is queued,
// since nothing here fetches a page.
TEST_F(IngestFixture, GuardRefusals) {
  struct Case {
    std::string url;
    std::string message;  // empty: passes
  };
  // The metadata host is missing from the resolver's table, yet its case expects the metadata
  // message and not a DNS failure, so the host name has to be judged before it is looked up. That
  // message shows the host in lower case, while the part after "Got:" keeps the URL's own
  // spelling.
  const std::vector<Case> cases = {
      {"file:///etc/passwd", "Blocked URL scheme 'file' - only http and https are allowed. Got: 'file:///etc/passwd'"},
      {"ftp://public.example/x", "Blocked URL scheme 'ftp' - only http and https are allowed. Got: 'ftp://public.example/x'"},
      {"data:text/plain,hi", "Blocked URL scheme 'data' - only http and https are allowed. Got: 'data:text/plain,hi'"},
      {"HTTPS://public.example/page", ""},
      {"http://100.64.0.1/", ""},
      {"http://224.0.0.1/", ""},
      {"http://127.0.0.1/", "Blocked private/internal IP 127.0.0.1 (resolved from '127.0.0.1'). Got: 'http://127.0.0.1/'"},
      {"http://[::1]:8080/", "Blocked private/internal IP ::1 (resolved from '::1'). Got: 'http://[::1]:8080/'"},
      // Refusals are printed: the address goes without its credentials.
      {"http://u:PW@127.0.0.1/x?token=T&a=1",
       "Blocked private/internal IP 127.0.0.1 (resolved from '127.0.0.1'). Got: 'http://[REDACTED]@127.0.0.1/x?token=[REDACTED]&a=1'"},
      {"ftp://u:PW@public.example/x",
       "Blocked URL scheme 'ftp' - only http and https are allowed. Got: 'ftp://[REDACTED]@public.example/x'"},
      {"http://10.1.2.3/", "Blocked private/internal IP 10.1.2.3 (resolved from '10.1.2.3'). Got: 'http://10.1.2.3/'"},
      {"http://[::ffff:10.1.2.3]/",
       "Blocked private/internal IP ::ffff:10.1.2.3 (resolved from '::ffff:10.1.2.3'). Got: 'http://[::ffff:10.1.2.3]/'"},
      {"http://Metadata.Google.Internal/computeMetadata/v1/",
       "Blocked cloud metadata endpoint 'metadata.google.internal'. Got: 'http://Metadata.Google.Internal/computeMetadata/v1/'"},
      {"http://nowhere.invalid/",
       "DNS resolution failed for 'nowhere.invalid': [Errno -2] Name or service not known. Got: 'http://nowhere.invalid/'"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = ValidateUrl(c.url, guard_);
    if (c.message.empty()) {
      EXPECT_TRUE(got.ok()) << c.url << ": " << got.error().Message();
    } else {
      // Must stop the test when a refusal is missing, because the next lines read error(), which a
      // passed URL does not have.
      ASSERT_FALSE(got.ok()) << c.url;
      EXPECT_EQ(got.error().Message(), c.message);
      // Callers can tell a refusal from other errors by this kind. It is checked for each refused
      // case, so the failed DNS look-up has to carry it as well.
      EXPECT_TRUE(got.error().Is(kErrFetchRefused));
    }
  }
  struct Address {
    std::string address;
    bool refused;
  };
  for (const Address& a : std::vector<Address>{{"8.8.8.8", false},       {"100.64.0.1", false}, {"239.1.1.1", false},
                                               {"ff02::1", false},       {"2606:4700::1", false}, {"192.0.2.5", true},
                                               {"198.18.0.1", true},     {"255.255.255.255", true}, {"fe80::1", true},
                                               {"fc00::1", true},        {"::", true},          {"64:ff9b::808:808", true},
                                               {"2001:db8::1", true},    {"::ffff:8.8.8.8", false},
                                               {"2002:0a01:0203::1", true}, {"not an address", false}}) {
    EXPECT_EQ(IsRefusedAddress(a.address), a.refused) << a.address;
  }
}

// Covers what ValidateUrl alone cannot see: the address at connection time, redirect targets, HTTP
// errors, size and time limits. The server hands out queued replies in order, so each Enqueue
// belongs to the fetch right after it.
TEST_F(IngestFixture, FetchChecksEveryConnectionAndRedirect) {
  // A name that answers public for the check and private for the connection.
  base::Result<std::string> rebound = SafeFetch(fmt::format("http://rebind.example:{}/", server_.port()), kMaxFetchBytes,
                                                kFetchTimeLimit, guard_);
  ASSERT_FALSE(rebound.ok());
  EXPECT_EQ(rebound.error().Message(), "SSRF blocked: IP 10.1.2.3 resolved from 'rebind.example' is private/reserved");

  // The first URL is allowed, so only a check of the redirect's target can refuse here. The
  // message names the target and not the URL that was asked for.
  server_.Enqueue(FakeReply::Redirect(302, "http://10.1.2.3/secret"));
  base::Result<std::string> to_private = Ingest(server_.URL("/moved"), Options());
  ASSERT_FALSE(to_private.ok());
  EXPECT_EQ(to_private.error().Message(),
            "Blocked private/internal IP 10.1.2.3 (resolved from '10.1.2.3'). Got: 'http://10.1.2.3/secret'");
  server_.Enqueue(FakeReply::Redirect(301, "file:///etc/passwd"));
  // Calls SafeFetch directly, which shows that redirect targets are checked in the fetch itself
  // and not by Ingest.
  base::Result<std::string> to_file = SafeFetch(server_.URL("/moved"), kMaxFetchBytes, kFetchTimeLimit, guard_);
  ASSERT_FALSE(to_file.ok());
  EXPECT_EQ(to_file.error().Message(),
            "Blocked URL scheme 'file' - only http and https are allowed. Got: 'file:///etc/passwd'");

  server_.Enqueue(FakeReply::Html(404, "gone"));
  base::Result<std::string> missing = Ingest(server_.URL("/gone"), Options());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "ingest: failed to fetch '" + server_.URL("/gone") + "': HTTP Error 404: Not Found");

  // The text cap: exactly 10 MiB passes, one byte more fails.
  FakeReply exact = FakeReply::Html(200, std::string(kMaxTextBytes, 'a'));
  // Set for the body at the limit only; the longer reply below keeps the helper's default.
  exact.chunked = false;
  server_.Enqueue(exact);
  base::Result<std::string> passed = SafeFetchText(server_.URL("/big"), kMaxTextBytes, kTextTimeLimit, guard_);
  ASSERT_TRUE(passed.ok()) << passed.error().Message();
  EXPECT_EQ(passed->size(), kMaxTextBytes);
  FakeReply over = FakeReply::Html(200, std::string(kMaxTextBytes + 1, 'a'));
  server_.Enqueue(over);
  base::Result<std::string> refused = SafeFetchText(server_.URL("/big"), kMaxTextBytes, kTextTimeLimit, guard_);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(),
            "Response from '" + server_.URL("/big") + "' exceeds size limit (10 MB). Aborting download.");
  // A body that stops moving fails after the per-read limit, not never.
  FakeReply stall = FakeReply::Html(200, std::string(1000, 'a'));
  stall.hang_after = 0;
  server_.Enqueue(stall);
  // One second in place of kFetchTimeLimit keeps the wait short. The message is left open, and
  // only the failure counts.
  base::Result<std::string> stalled = SafeFetch(server_.URL("/stall"), kMaxFetchBytes, std::chrono::seconds(1), guard_);
  EXPECT_FALSE(stalled.ok());

  const std::vector<testsupport::RecordedRequest> requests = server_.Requests();
  // back() on an empty list is undefined, so the test has to stop here if nothing was recorded.
  // The last request is the stalled one, and its headers went out before the body hung.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("user-agent"), "Mozilla/5.0 weftmap/1.0");
  // Without this header the client does not ask for a compressed body.
  EXPECT_FALSE(requests.back().HasHeader("accept-encoding"));
}

// Follows one note or file of each fetched kind from the URL to the saved text. Replies are queued
// in the order of the Ingest calls; an extra or missing request in between would shift the later
// ones.
TEST_F(IngestFixture, NotesAndDownloads) {
  const std::string page_url = server_.URL("/docs/page");
  // Longer than kMaxPageMarkdownChars, so the saved body has to end after 12000 of the 20000
  // letters.
  const std::string page_text(20000, 'w');
  server_.Enqueue(FakeReply::Html(200, "<html><head><style>p{}</style><script>var x;</script></head><body><p>" +
                                           page_text + "</p></body></html>"));
  // The title tag is in upper case, has an attribute and spans two lines; it still has to be
  // found, and its white space collapsed to "My Page".
  server_.Enqueue(FakeReply::Html(200, "<TITLE lang=en>  My\n  Page </TITLE><p>short</p>"));
  IngestOptions options = Options();
  // Only author is set, yet the note is expected to say contributor: "Ann", so the author stands
  // in for an empty contributor.
  options.author = "Ann";
  base::Result<std::string> first = Ingest(page_url, options);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  base::Result<std::string> second = Ingest(page_url, options);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  const std::string stem = fmt::format("127_0_0_1_{}_docs_page", server_.port());
  EXPECT_EQ(fs::path(*first).filename(), stem + ".md");
  EXPECT_EQ(fs::path(*second).filename(), stem + "_1.md");
  const std::string no_title = Read(*first);
  // The first page has no title element, so its URL serves as the title, both here and in the
  // heading.
  EXPECT_NE(no_title.find("type: webpage\ntitle: \"" + page_url + "\"\ncaptured_at: "), std::string::npos) << no_title;
  EXPECT_NE(no_title.find("contributor: \"Ann\"\n---\n\n# " + page_url + "\n\nSource: " + page_url + "\n\n---\n\n" +
                          std::string(12000, 'w') + "\n"),
            std::string::npos);
  EXPECT_EQ(no_title.find("var x"), std::string::npos);
  EXPECT_NE(Read(*second).find("title: \"My Page\""), std::string::npos);
  // Has to be compared before the further Ingest calls below, which add their own lines to
  // printed_.
  EXPECT_EQ(printed_, (std::vector<std::string>{"Saved webpage: " + stem + ".md", "Saved webpage: " + stem + "_1.md"}));

  // A PDF is replaced on a second add.
  server_.Enqueue(FakeReply::Html(200, "%PDF-1 one"));
  server_.Enqueue(FakeReply::Html(200, "%PDF-1 two"));
  // The query is ignored both for the kind, which comes from ".pdf" at the end of the path, and
  // for the file name. The reply is served as HTML and is still stored byte for byte, because the
  // URL alone decides the kind.
  const std::string pdf_url = fmt::format("http://h:{}/docs/report.pdf?x=1", server_.port());
  ASSERT_TRUE(Ingest(pdf_url, Options()).ok());
  base::Result<std::string> pdf = Ingest(pdf_url, Options());
  ASSERT_TRUE(pdf.ok()) << pdf.error().Message();
  EXPECT_EQ(fs::path(*pdf).filename(), fmt::format("h_{}_docs_report_pdf.pdf", server_.port()));
  EXPECT_EQ(Read(*pdf), "%PDF-1 two");
  EXPECT_EQ(SafeFilename("http://h/docs/report.pdf", ".pdf"), "h_docs_report_pdf.pdf");
  // Letters of any script stay. The dot becomes "_", and "/__" and "//" each shrink to a single
  // "_".
  EXPECT_EQ(SafeFilename("https://例え.jp/über/__a//b", ".md"), "例え_jp_über_a_b.md");

  // A tweet whose service answers; one that cannot be reached still gets a note.
  server_.Enqueue(FakeReply::Json(200, R"({"html":"<blockquote><p>hello &amp; bye</p></blockquote>","author_name":"ann"})"));
  base::Result<std::string> tweet = Ingest("https://x.com/ann/status/1", Options());
  ASSERT_TRUE(tweet.ok()) << tweet.error().Message();
  const std::string tweet_text = Read(*tweet);
  EXPECT_NE(tweet_text.find("type: tweet\nauthor: \"ann\"\n"), std::string::npos) << tweet_text;
  // Tags are removed from the service's HTML, but the entity &amp; stays as it was sent.
  EXPECT_NE(tweet_text.find("# Tweet by @ann\n\nhello &amp; bye\n\nSource: https://x.com/ann/status/1\n"),
            std::string::npos);
  // The service is asked about the twitter.com form of the link, while the note keeps the x.com
  // one. In the query the colon is percent-encoded and the slashes are not.
  EXPECT_EQ(server_.Requests().back().path, "/oembed?url=https%3A//twitter.com/ann/status/1&omit_script=true");
  server_.Enqueue(FakeReply::Html(503, "down"));
  base::Result<std::string> unreachable = Ingest("https://x.com/bob/status/2", Options());
  ASSERT_TRUE(unreachable.ok());
  EXPECT_NE(Read(*unreachable).find("author: \"unknown\"\n"), std::string::npos);
  EXPECT_NE(Read(*unreachable).find("Tweet at https://x.com/bob/status/2 (could not fetch content)"), std::string::npos);

  // A preprint: title, authors and abstract from the abstract page.
  server_.Enqueue(FakeReply::Html(200, R"(<h1 class="title mathjax"><span>Title:</span>Deep <i>Things</i></h1>
<div class="authors"><a>Kim</a>, <a>Lee</a></div><blockquote class="abstract mathjax">
  <span>Abstract:</span> We study things.
</blockquote>)"));
  // The version suffix is dropped: "2401.12345v2" becomes "2401.12345" in the file name, the front
  // matter and the request path.
  base::Result<std::string> paper = Ingest("https://arxiv.org/abs/2401.12345v2", Options());
  ASSERT_TRUE(paper.ok()) << paper.error().Message();
  EXPECT_EQ(fs::path(*paper).filename(), "arxiv_2401_12345.md");
  const std::string paper_text = Read(*paper);
  // Two blanks after "Deep" are expected: one is the page's own, the other replaces the <i> tag.
  // The title's white space is not collapsed, unlike the abstract's below, where "</span> We"
  // leaves a single blank.
  EXPECT_NE(paper_text.find("arxiv_id: \"2401.12345\"\ntype: paper\ntitle: \"Title: Deep  Things\"\n") ,
            std::string::npos)
      << paper_text;
  EXPECT_NE(paper_text.find("**Authors:** Kim, Lee\n**arXiv:** 2401.12345\n\n## Abstract\n\nAbstract: We study things."),
            std::string::npos)
      << paper_text;
  EXPECT_EQ(server_.Requests().back().path, "/abs/2401.12345");
}

// Each case serves a page and compares the end of the saved note with the expected text, once
// through the converter and once through the fallback.
TEST_F(IngestFixture, WebpageNoteTextIsMarkdown) {
  // Links kept as written, images left out (inside a link too), a long
  // paragraph on one line; a page the converter refuses keeps its
  // tag-stripped text.
  std::string sentence;
  // Builds "word0 word1 ... word39.", 270 characters, long enough that wrapping at a usual line
  // width would break the expected text.
  for (int i = 0; i < 40; ++i) sentence += "word" + std::to_string(i) + (i < 39 ? " " : ".");
  std::string too_deep;
  // 600 nested elements that are never closed make the converter refuse the page. The fallback
  // then keeps neither the image's alt text nor the link's target.
  for (int i = 0; i < 600; ++i) too_deep += "<b>";
  struct Case {
    std::string name;
    std::string html;
    std::string text;
  };
  // The script holds a <p> inside a string, which must not surface as text. The image before
  // "first," has to vanish without leaving a second blank, and &amp; in the link target is decoded
  // to "&".
  const std::string page =
      "<html><head><title>Guide</title><script>var x = '<p>no</p>';</script></head><body><h1>Guide</h1>"
      "<p>Read the <a href=\"https://example.com/docs?a=1&amp;b=2\">docs</a> "
      "<img src=\"https://example.com/logo.png\" alt=\"logo\">first, <em>then</em> <code>run()</code>.</p>"
      "<ul><li><a href=\"/next\"><img src=\"arrow.png\" alt=\"arrow\">Next</a></li></ul><p>" +
      sentence + "</p><figure><img src=\"chart.png\"><figcaption>Chart</figcaption></figure></body></html>";
  const std::vector<Case> cases = {
      {"converted", page,
       "# Guide\n\nRead the [docs](https://example.com/docs?a=1&b=2) first, _then_ `run()`.\n\n- [Next](/next)\n\n" +
           sentence + "\n\nChart"},
      {"refused by the converter", too_deep + "deep <img src=\"x.png\" alt=\"pic\"> <a href=\"/y\">text</a>",
       "deep text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Enqueue(FakeReply::Html(200, c.html));
    // The case's index, 0 or 1, taken from its position in the vector; this works only because c
    // is a reference into cases. It gives each case its own URL and so its own file name.
    const std::string url = server_.URL("/page/" + std::to_string(&c - cases.data()));
    base::Result<std::string> saved = Ingest(url, Options());
    ASSERT_TRUE(saved.ok()) << saved.error().Message();
    const std::string note = Read(*saved);
    const std::string tail = "\nSource: " + url + "\n\n---\n\n" + c.text + "\n";
    // Comparing the end, and not just searching, also catches anything written after the body.
    EXPECT_TRUE(note.ends_with(tail)) << note;
  }
}

TEST_F(IngestFixture, KindsNamesAndFailures) {
  struct Kind {
    std::string url;
    std::string kind;
  };
  // Hosts are matched as substrings, so notx.com counts as a tweet through the "x.com" in it. File
  // endings are matched without regard to case and at the end of the path only: "b.jpeg?size=2" is
  // an image, "b.pdf.html" a web page.
  for (const Kind& k : std::vector<Kind>{{"https://x.com/a", "tweet"},
                                         {"https://notx.com/a", "tweet"},
                                         {"https://twitter.com/a", "tweet"},
                                         {"https://arxiv.org/abs/1", "arxiv"},
                                         {"https://github.com/o/r", "github"},
                                         {"https://youtu.be/v", "youtube"},
                                         {"https://h/a/B.PDF", "pdf"},
                                         {"https://h/a/b.jpeg?size=2", "image"},
                                         {"https://h/a/b.pdf.html", "webpage"}}) {
    EXPECT_EQ(DetectUrlType(k.url), k.kind) << k.url;
  }

  // A video link fails naming the downloader, after the folder was made.
  IngestOptions video = Options();
  video.target_dir = dir_.Join("videos");
  // youtu.be is not in the fixture's table, so without this resolver the guard would fail the link
  // before the downloader is reached. The change stays in video's copy of the guard.
  base::Result<std::string> audio = Ingest("https://youtu.be/abc", [&] {
    video.guard.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"142.250.1.1"};
    };
    return video;
  }());
  ASSERT_FALSE(audio.ok());
  EXPECT_NE(audio.error().Message().find("yt-dlp"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir_.Join("videos")));

  // Every numbered name taken: refused, nothing overwritten.
  const std::string stem = fmt::format("127_0_0_1_{}_full", server_.port());
  fs::create_directories(dir_.Join("raw"));
  // Fills the plain name and the numbers 1 to 999, which is kMaxNoteNumber: 1000 files, so no name
  // is left to try.
  for (int k = 0; k <= 999; ++k) {
    const std::string name = k == 0 ? stem + ".md" : fmt::format("{}_{}.md", stem, k);
    std::ofstream(dir_.Join("raw/" + name)) << "kept";  // no sync: a thousand fixtures
  }
  server_.Enqueue(FakeReply::Html(200, "<p>new</p>"));
  base::Result<std::string> full = Ingest(server_.URL("/full"), Options());
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().Message(), "ingest: no free file name for " + stem + ".md");
  // The last name in the range is the one an off-by-one in the search would overwrite.
  EXPECT_EQ(Read(dir_.Join("raw/" + stem + "_999.md")), "kept");

  // Labels: control characters removed, then cut to 256 characters.
  EXPECT_EQ(SanitizeLabel("a\tb\n" + std::string(300, 'c')), "ab" + std::string(254, 'c'));

  // Transcription without its engine: the prompt, the URL test, the refusals.
  EXPECT_EQ(BuildWhisperPrompt({}), "Use proper punctuation and paragraph breaks.");
  // The node with an empty label is skipped without leaving a stray comma.
  EXPECT_EQ(BuildWhisperPrompt({{"a", "Auth", 3}, {"b", "", 2}, {"c", "Store", 1}}),
            "Technical discussion about Auth, Store. Use proper punctuation and paragraph breaks.");
  EXPECT_TRUE(IsUrl("www.example.com/v"));
  EXPECT_FALSE(IsUrl("talk.mp3"));
  const std::string transcripts = dir_.Join("transcripts");
  base::Result<std::string> spoken = Transcribe(dir_.Join("talk.mp3"), transcripts);
  ASSERT_FALSE(spoken.ok());
  EXPECT_NE(spoken.error().Message().find("speech-to-text engine"), std::string::npos);
  // WriteFileAtomic returns an error that is empty on success, hence ASSERT_FALSE. The file stands
  // in for an earlier transcript of talk.mp3.
  ASSERT_FALSE(base::WriteFileAtomic(transcripts + "/talk.txt", "done", 0644));
  // The same call that failed above now succeeds, because a transcript with the audio's stem is
  // returned as it is, without the engine. talk.mp3 itself is never created.
  base::Result<std::string> existing = Transcribe(dir_.Join("talk.mp3"), transcripts);
  ASSERT_TRUE(existing.ok());
  EXPECT_EQ(*existing, transcripts + "/talk.txt");
  // A file that cannot be transcribed is left out of the list and does not fail the whole batch.
  EXPECT_EQ(TranscribeAll({dir_.Join("talk.mp3"), dir_.Join("other.wav")}, transcripts),
            std::vector<std::string>{transcripts + "/talk.txt"});
}

// Checks that a graph path is accepted only inside its base folder, and which error wins when
// several apply.
TEST(WeftmapGraphPath, Confinement) {
  testsupport::TempDir dir;
  const std::string out = dir.Join("weftmap-out");
  fs::create_directories(out);
  ASSERT_FALSE(base::WriteFileAtomic(out + "/graph.json", "{}", 0644));
  base::Result<std::string> inside = ValidateGraphPath(out + "/graph.json");
  ASSERT_TRUE(inside.ok()) << inside.error().Message();
  // The result is the canonical path, so the expected value has to be resolved too: the temporary
  // folder may itself lie behind a symbolic link.
  EXPECT_EQ(*inside, fs::canonical(out + "/graph.json").string());
  // secret.json does not exist either, yet the escape is reported, so confinement is tested before
  // existence.
  base::Result<std::string> escape = ValidateGraphPath(out + "/../secret.json", out);
  ASSERT_FALSE(escape.ok());
  EXPECT_TRUE(escape.error().Message().starts_with("Path '" + out + "/../secret.json' escapes the allowed directory "))
      << escape.error().Message();
  base::Result<std::string> missing = ValidateGraphPath(out + "/none.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Message().starts_with("Graph file not found: "));
  // The path is both missing and outside the base, but the absent base folder is reported first,
  // with the hint on how to create it.
  base::Result<std::string> no_base = ValidateGraphPath(dir.Join("x.json"), dir.Join("absent"));
  ASSERT_FALSE(no_base.ok());
  EXPECT_TRUE(no_base.error().Message().ends_with(". Run velmar-weftmap update first to build the graph."));
}

}  // namespace
}  // namespace velmar::weftmap
