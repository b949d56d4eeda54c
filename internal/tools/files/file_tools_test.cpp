/*
 * Runs the four file tools through Execute with JSON input on real files and compares their result
 * and error texts, often whole, with the file content left behind. The helpers for binary
 * detection, path resolution and automatic remembering are tested directly. The fixture moves the
 * process into a fresh temp folder, so inputs can use relative names while expected texts use the
 * absolute path built by P. The working folder belongs to the whole process, so these tests must
 * not overlap on threads of one process.
 */
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "base/files.h"
#include "testsupport/testsupport.h"
#include "tools/files/file_tools.h"
#include "tools/files/paths.h"
#include "tools/tool_input.h"

namespace velmar::tools {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const std::string& path) { return VELMAR_MUST(base::ReadFile(path)).value(); }
// The temporary stream is destroyed at the end of the statement, which flushes and closes it
// before a tool looks at the file. Earlier content is truncated.
void Put(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary) << data;
}
// Gives the JSON form with its surrounding quotes and escapes, so it is pasted into an input
// without further quoting. Expected messages that quote a path use it too.
std::string Q(const std::string& s) { return base::Dump(base::Json(s)); }

// Runs the tools inside a temp working folder, so relative paths land there.
class FileToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // The temp path may run through a symbolic link, while the system reports the working folder
    // with links resolved. Without canonical, the paths from P could differ from those in the
    // tools' messages.
    dir_ = fs::canonical(tmp_.path()).string();
    fs::current_path(dir_);
  }
  // Runs before the members are destroyed, so the process has left the temp folder by the time
  // tmp_ goes away.
  void TearDown() override { fs::current_path(old_cwd_); }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }

  base::Result<std::string> Read(const std::string& json) { return read_->Execute(ctx_, json); }
  base::Result<std::string> Write(const std::string& json) { return write_->Execute(ctx_, json); }
  base::Result<std::string> Edit(const std::string& json) { return edit_->Execute(ctx_, json); }
  base::Result<std::string> Insert(const std::string& json) { return insert_->Execute(ctx_, json); }

  testsupport::TempDir tmp_;
  fs::path old_cwd_;
  std::string dir_;
  base::Context ctx_;
  std::shared_ptr<runtime::Tool> read_ = MakeToolNamed(FileToolRows(), "read_file");
  // Built without a memory, so this is the base variant of write_file; the test of "remember"
  // below relies on that.
  std::shared_ptr<runtime::Tool> write_ = MakeToolNamed(FileToolRows(), "write_file");
  std::shared_ptr<runtime::Tool> edit_ = MakeToolNamed(FileToolRows(), "edit_file");
  std::shared_ptr<runtime::Tool> insert_ = MakeToolNamed(FileToolRows(), "insert_at_line");
};

TEST(IsBinaryBytes, Limits) {
  // 9000 bytes reach past the 8192 that are inspected: a zero at index 8191 is the last one seen,
  // and one at index 8192 is the first one missed.
  std::string text(9000, 'a');
  std::string zero_at_8191 = text, zero_at_8192 = text;
  zero_at_8191[8191] = '\0';
  zero_at_8192[8192] = '\0';
  // Both strings end up 100 bytes long, with 30 and 31 control bytes. The pair pins the limit: 30%
  // still passes as text, and anything above it is binary.
  std::string thirty(70, 'a'), thirty_one(69, 'a');
  thirty += std::string(30, '\x01');
  thirty_one += std::string(31, '\x1b');
  // A lone form feed is 100% control bytes and so binary, as are DEL bytes, while tab, carriage
  // return and newline don't count. Bytes from 0x80 up don't count either, so Korean text and even
  // a run of 0xff, which is invalid UTF-8, pass as text.
  const std::pair<std::string, bool> cases[] = {
      {"", false},           {zero_at_8191, true},      {zero_at_8192, false}, {thirty, false},
      {thirty_one, true},    {"\f", true},              {"a\tb\r\nc\n", false}, {"한국어 텍스트\n", false},
      {"\x7f\x7f\x7f", true}, {std::string(100, '\xff'), false},
  };
  // Prints the size on failure, since the data itself may hold unprintable bytes.
  for (const auto& [data, want] : cases) EXPECT_EQ(detail::IsBinaryBytes(data), want) << data.size();
}

TEST(ResolveFilePath, CleansAndJoins) {
  // The paths need not exist: dot segments, doubled slashes and trailing slashes are folded away
  // by text alone.
  EXPECT_EQ(*detail::ResolveFilePath("/tmp/../etc/x"), "/etc/x");
  EXPECT_EQ(*detail::ResolveFilePath("//a/./b//"), "/a/b");
  EXPECT_EQ(*detail::ResolveFilePath("notes/a.txt"), fs::current_path().string() + "/notes/a.txt");
  EXPECT_EQ(detail::ResolveFilePath("").error().Message(), "file: path is required");
  // The two paths share /srv, so one step up leaves app and the rest leads down into other/x.
  EXPECT_EQ(*detail::RelPath("/srv/app", "/srv/other/x"), "../other/x");
  // An absolute and a relative path have no common starting point, so there is no answer to give.
  EXPECT_FALSE(detail::RelPath("/srv", "rel").ok());
}

TEST_F(FileToolsTest, InputDecodingAndRequiredFields) {
  struct Case {
    runtime::Tool* tool;
    std::string input;
    std::string want;
  };
  // The file "a" does not exist, so a message about a field such as old_string or after_line shows
  // that fields are checked before the path is looked up. Wholly empty input is answered without
  // the tool's prefix, except by insert_at_line, while "{}" reaches the handler and gets it. Byte
  // positions count from 1: a lone "{" fails at byte 2, just past its end, and in {"path":"a",}
  // the stray brace is byte 13.
  const Case cases[] = {
      {read_.get(), "", "file: path is required"},
      {write_.get(), "", "file: path is required"},
      {edit_.get(), "", "file: path is required"},
      {insert_.get(), "", "insert_at_line: empty input"},
      {read_.get(), "{}", "read_file: file: path is required"},
      {read_.get(), "[1]", "read_file: parse input: json: cannot unmarshal array into an object"},
      {read_.get(), R"({"path":5})",
       "read_file: parse input: json: cannot unmarshal number 5 into field \"path\" of type string"},
      {insert_.get(), "[]", "insert_at_line: parse: json: cannot unmarshal array into an object"},
      // One prefix and our own words, with the place of the fault.
      {read_.get(), "{", "read_file: parse input: json: invalid JSON at byte 2: unexpected end of input"},
      {write_.get(), R"({"path":"a",})",
       "write_file: parse input: json: invalid JSON at byte 13: unexpected character \"}\""},
      {edit_.get(), R"({"path":"a\q"})",
       "edit_file: parse input: json: invalid JSON at byte 12: invalid escape in a string"},
      {insert_.get(), R"({"path":"a","after_line":1})", "insert_at_line: content is required"},
      {insert_.get(), R"({"path":"a","after_line":-2,"content":"x"})",
       "insert_at_line: after_line must be >= 0 (got -2)"},
      {edit_.get(), R"({"path":"a","old_string":"","new_string":"x"})",
       "edit_file: old_string is required and must be non-empty"},
      {edit_.get(), R"({"path":"a","old_string":"x","new_string":"x","regex":true})",
       "edit_file: old_string and new_string are identical — nothing to do"},
      {read_.get(), R"({"path":"missing.txt","unknown":true})",
       "read_file: stat: stat " + P("missing.txt") + ": no such file or directory"},
      {read_.get(), R"({"path":"."})", "read_file: file: path is a directory, not a file"},
      {write_.get(), R"({"path":"."})", "write_file: file: path is a directory, not a file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<std::string> r = c.tool->Execute(ctx_, c.input);
    EXPECT_FALSE(r.has_value());
    // The whole message is compared, so a doubled or missing prefix fails the test as well.
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(FileToolsTest, ReadHeadersRangesAndProbe) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line" + std::to_string(i) + "\n";
  Put(P("twelve.txt"), twelve);
  Put(P("crlf.txt"), "a\r\nb\r\n");
  Put(P("empty.txt"), "");
  const std::string t = P("twelve.txt");
  struct Case {
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {R"({"path":"twelve.txt","end_line":12})", t + " (12 lines total)\n" + [] {
         std::string s;
         // Numbers are padded to the width of the last line shown, not of the file's line total: 1
         // to 9 get a space here because 12 is shown, while the range 2–3 of the same file gets
         // none.
         for (int i = 1; i <= 12; ++i) s += (i < 10 ? " " : "") + std::to_string(i) + "\tline" + std::to_string(i) + "\n";
         return s;
       }()},
      {R"({"path":"twelve.txt","start_line":9})",
       t + " (12 lines total, showing 9–12)\n 9\tline9\n10\tline10\n11\tline11\n12\tline12\n"},
      {R"({"path":"twelve.txt","start_line":2,"end_line":3})", t + " (12 lines total, showing 2–3)\n2\tline2\n3\tline3\n"},
      {R"({"path":"twelve.txt","start_line":12,"end_line":50})", t + " (12 lines total, showing 12–12)\n12\tline12\n"},
      {R"({"path":"twelve.txt","start_line":20})", t + "\n(file has 12 lines; requested start_line=20 is past EOF)\n"},
      {R"({"path":"empty.txt"})", P("empty.txt") + "\n(file has 0 lines; requested start_line=1 is past EOF)\n"},
      {R"({"path":"crlf.txt"})", P("crlf.txt") + " (2 lines total)\n1\ta\n2\tb\n"},
      {R"({"path":"crlf.txt","probe":true})",
       P("crlf.txt") + "\nsize: 6 bytes (0.00 MiB)\nbinary: false\n\nfirst 10 lines:\n 1  a\r\n 2  b\r\n 3  \n"},
      {R"({"path":"empty.txt","probe":true})",
       P("empty.txt") + "\nsize: 0 bytes (0.00 MiB)\nbinary: false\n\nfirst 10 lines:\n 1  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    base::Result<std::string> r = Read(c.input);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }
  EXPECT_EQ(Read(R"({"path":"twelve.txt","start_line":5,"end_line":3})").error().Message(),
            "read_file: start_line (5) > end_line (3)");
  // With start_line left out it counts as 1, and a negative end_line is compared as it stands
  // instead of meaning "no limit".
  EXPECT_EQ(Read(R"({"path":"twelve.txt","end_line":-4})").error().Message(),
            "read_file: start_line (1) > end_line (-4)");
}

TEST_F(FileToolsTest, ReadCapsAndBinary) {
  std::string exact(kFileMaxBytes, 'a');
  // Puts a newline at the end of each 100 bytes. The 10485760 bytes then make 104857 full lines
  // and a last one of 60 bytes without a newline, hence the 104858 lines expected below.
  for (size_t i = 99; i < exact.size(); i += 100) exact[i] = '\n';
  Put(P("exact.txt"), exact);
  Put(P("over.txt"), exact + "b");
  std::string bin(10000, 'a');
  // Lies within the first 8192 bytes, the part the binary test inspects.
  bin[100] = '\0';
  Put(P("bin.dat"), bin);
  // 0xc3 opens a two-byte UTF-8 sequence, but a space follows, so the byte is invalid. The read
  // below must show U+FFFD (ef bf bd) in its place and keep the space.
  Put(P("invalid.txt"), "caf\xc3 ok\n");

  base::Result<std::string> r = Read(R"({"path":"exact.txt"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // A file of exactly the cap is still read whole. Only the start is compared, and a failure
  // prints just 80 bytes, as the result is over 10 MiB long.
  EXPECT_TRUE(r->starts_with(P("exact.txt") + " (104858 lines total)\n")) << r->substr(0, 80);

  EXPECT_EQ(Read(R"({"path":"over.txt"})").error().Message(),
            "read_file: file: content exceeds 10 MiB cap (size=10485761 bytes / 10.00 MiB > cap 10 MiB). probe:true 로 "
            "미리보기 가능, 또는 start_line/end_line 으로 부분 읽기");
  // The error must keep its kind through the wrapping with the tool's name, so that callers can
  // test for it without parsing the text.
  EXPECT_TRUE(base::Is(Read(R"({"path":"over.txt"})").error(), kErrContentTooLarge));
  // A probe of the same oversized file succeeds: it reports the size and first lines and warns
  // that a full read will be refused.
  r = Read(R"({"path":"over.txt","probe":true})");
  ASSERT_TRUE(r.ok());
  EXPECT_NE(r->find("\nsize: 10485761 bytes (10.00 MiB)\nbinary: false\ncap: 10 MiB exceeded — full read will be "
                    "rejected. 사용: start_line/end_line 로 부분 읽기.\n\nfirst 10 lines:\n 1  aaaa"),
            std::string::npos);
  // A line range of a file over the cap is served, streamed.
  r = Read(R"({"path":"over.txt","start_line":104857})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The last line is the 60 bytes left over in exact plus the added "b".
  EXPECT_EQ(*r, P("over.txt") + " (104858 lines total, showing 104857–104858)\n104857\t" + std::string(99, 'a') +
                    "\n104858\t" + std::string(60, 'a') + "b\n");

  EXPECT_EQ(Read(R"({"path":"bin.dat"})").error().Message(),
            "read_file: file: binary content not supported (use bash for hex dump) (peeked 8192 bytes)");
  // For binary content a probe stops after the flag and shows no first lines. 10000 / 1048576 is
  // about 0.0095, printed as 0.01.
  EXPECT_EQ(*Read(R"({"path":"bin.dat","probe":true})"),
            P("bin.dat") + "\nsize: 10000 bytes (0.01 MiB)\nbinary: true\n");
  // Invalid UTF-8 in a file never reaches a tool result.
  EXPECT_EQ(*Read(R"({"path":"invalid.txt"})"), P("invalid.txt") + " (1 lines total)\n1\tcaf\xef\xbf\xbd ok\n");
}

TEST_F(FileToolsTest, WriteCreatesOverwritesAndRefuses) {
  // Missing parent folders are created by default. A final newline adds no line here: "x\ny\n" is
  // 2 lines, and "z" without one is 1.
  EXPECT_EQ(*Write(R"({"path":"a/b/c.txt","content":"x\ny\n"})"), "created " + P("a/b/c.txt") + " (2 lines, 4 bytes)");
  EXPECT_EQ(Slurp(P("a/b/c.txt")), "x\ny\n");
  ::chmod(P("a/b/c.txt").c_str(), 0600);
  EXPECT_EQ(*Write(R"({"path":"a/b/c.txt","content":"z"})"), "overwrote " + P("a/b/c.txt") + " (1 lines, 1 bytes)");
  struct stat st;
  ASSERT_EQ(::stat(P("a/b/c.txt").c_str(), &st), 0);
  // The write goes into the existing file, so the 0600 set above must survive it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(*Write(R"({"path":"empty.txt","content":""})"), "created " + P("empty.txt") + " (0 lines, 0 bytes)");

  // With mkdir off the parent stays missing, and the failure comes from the open itself.
  EXPECT_EQ(Write(R"({"path":"nope/x.txt","content":"x","mkdir":false})").error().Message(),
            "write_file: write: open " + P("nope/x.txt") + ": no such file or directory");
  EXPECT_EQ(Write(R"({"path":"docs/n.md","content":"x","remember":true})").error().Message(),
            "write_file: remember requested but knowledge store is not configured");
  // The refused "remember" must come before any work on disk: not even the parent folder may have
  // been created.
  EXPECT_FALSE(fs::exists(P("docs")));

  std::string exact(kFileMaxBytes, 'a');
  // The content is nothing but "a", so it needs no JSON escaping. The cap applies to the decoded
  // content: this input as a whole is larger than the cap and still accepted.
  base::Result<std::string> r = Write("{\"path\":\"big.txt\",\"content\":\"" + exact + "\"}");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(fs::file_size(P("big.txt")), static_cast<uintmax_t>(kFileMaxBytes));
  // One byte more is refused before the path is looked at.
  EXPECT_EQ(Write("{\"path\":\"\",\"content\":\"" + exact + "a\"}").error().Message(),
            "write_file: file: content exceeds 10 MiB cap (content_size=10485761)");
  // The guard judges the resolved path, so the message quotes the absolute name although the input
  // was relative.
  EXPECT_EQ(Write(R"({"path":".env","content":"K=v"})").error().Message(),
            "write_file: protected path " + Q(P(".env")) + " is a secret/auth file and cannot be accessed by this tool");
}

TEST(WriteFileAutoRemember, Rule) {
  // The root is /w. A docs folder counts at any depth, but only as a whole path component, so
  // docsx does not. The extension is compared without regard to case, .go is not accepted, and a
  // docs folder outside the root is ignored.
  const std::pair<std::string, bool> cases[] = {
      {"/w/docs/plan.md", true},       {"/w/notes/docs/a.txt", true},  {"/w/.velmar/memory/x.md", true},
      {"/w/docs/PLAN.MARKDOWN", true}, {"/w/README.md", false},        {"/w/docs/x.go", false},
      {"/other/docs/a.md", false},     {"/w/docsx/a.md", false},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(ShouldAutoRemember("/w", path, "x"), want) << path;
  EXPECT_FALSE(ShouldAutoRemember("/w", "/w/docs/a.md", ""));
  // One byte past the limit is enough to be left out, as are empty content above and an empty root
  // below.
  EXPECT_FALSE(ShouldAutoRemember("/w", "/w/docs/a.md", std::string(kMaxRememberedFileBytes + 1, 'x')));
  EXPECT_FALSE(ShouldAutoRemember("", "/w/docs/a.md", "x"));
}

TEST_F(FileToolsTest, EditLiteralAndRegex) {
  const std::string f = P("f.txt");
  struct Case {
    std::string before;
    std::string input;  // path is added
    // Because "" stands for unchanged, a case whose edit empties the file can't be written in this
    // table.
    std::string after;  // file content afterwards ("" = unchanged)
    std::string want;   // result text or error message
  };
  // The j delimiter is needed because patterns such as "a(\\d)" contain )", which would end a
  // plain raw string. JSON decoding then turns \\d into \d. In the replacement, $$ gives one
  // dollar sign, and $1x names a group "1x" that does not exist, so it expands to nothing: "k=v"
  // becomes "v=k $ .". The pattern x* matches the empty text at each of the positions 0 to 3 of
  // "ab\n", which makes 4 replacements.
  const Case cases[] = {
      {"foo bar foo\n", R"j("old_string":"foo","new_string":"baz")j", "",
       "edit_file: old_string appears 2 times in " + f +
           " — pass replace_all:true to edit all, regex:true to use a pattern, or include more context to make it unique"},
      {"foo bar foo\n", R"j("old_string":"foo","new_string":"baz","replace_all":true)j", "baz bar baz\n",
       "edited " + f + " [literal]: replaced 2 occurrence(s) (+0 lines)"},
      {"one\n", R"j("old_string":"one","new_string":"a\nb")j", "a\nb\n",
       "edited " + f + " [literal]: replaced 1 occurrence(s) (+1 lines)"},
      {"a\nb\nc\n", R"j("old_string":"a\nb\n","new_string":"")j", "c\n",
       "edited " + f + " [literal]: replaced 1 occurrence(s) (-2 lines)"},
      {"x $1 y\n", R"j("old_string":"$1","new_string":"$2")j", "x $2 y\n",
       "edited " + f + " [literal]: replaced 1 occurrence(s) (+0 lines)"},
      {"nothing\n", R"j("old_string":"zzz","new_string":"y")j", "", "edit_file: old_string not found in " + f},
      {"a1 a2\n", R"j("old_string":"a(\\d)","new_string":"b$1","regex":true)j", "b1 a2\n",
       "edited " + f + " [regex]: replaced 1 occurrence(s) (+0 lines)"},
      {"a1 a2\n", R"j("old_string":"a(\\d)","new_string":"b$1","regex":true,"replace_all":true)j", "b1 b2\n",
       "edited " + f + " [regex]: replaced 2 occurrence(s) (+0 lines)"},
      {"k=v\n", R"j("old_string":"(?P<key>\\w+)=(?P<val>\\w+)","new_string":"${val}=$key $$ $1x.","regex":true)j",
       "v=k $ .\n", "edited " + f + " [regex]: replaced 1 occurrence(s) (+0 lines)"},
      {"ab\n", R"j("old_string":"x*","new_string":"-","regex":true,"replace_all":true)j", "-a-b-\n-",
       "edited " + f + " [regex]: replaced 4 occurrence(s) (+0 lines)"},
      {"hello   world\n", R"j("old_string":"hello\\s+world","new_string":"hi","regex":true)j", "hi\n",
       "edited " + f + " [regex]: replaced 1 occurrence(s) (+0 lines)"},
      {"abc\n", R"j("old_string":"(","new_string":"x","regex":true)j", "",
       "edit_file: invalid regex \"(\": missing ): ("},
      {"abc\n", R"j("old_string":"z+","new_string":"x","regex":true)j", "", "edit_file: regex \"z+\" matched 0 times in " + f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Each case starts from its own content, so an earlier edit can't leak into a later one.
    Put(f, c.before);
    base::Result<std::string> r = Edit(R"({"path":"f.txt",)" + c.input + "}");
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
    // Checked after errors too: a refused edit must leave the file byte for byte as it was.
    EXPECT_EQ(Slurp(f), c.after.empty() ? c.before : c.after);
  }
}

TEST_F(FileToolsTest, EditAndInsertRefuseBinaryAndOversizedFiles) {
  // The length is passed because the literal holds a zero byte; without it the string would end at
  // "ab" and count as text.
  Put(P("bin"), std::string("ab\0cd", 5));
  // One byte over the cap, so the size from stat alone is enough to refuse the file.
  Put(P("big"), std::string(kFileMaxBytes + 1, 'a'));
  EXPECT_EQ(Edit(R"({"path":"bin","old_string":"a","new_string":"b"})").error().Message(),
            "edit_file: file: binary content not supported (use bash for hex dump)");
  EXPECT_EQ(Insert(R"({"path":"bin","after_line":0,"content":"x"})").error().Message(),
            "insert_at_line: file: binary content not supported (use bash for hex dump)");
  EXPECT_EQ(Edit(R"({"path":"big","old_string":"a","new_string":"b"})").error().Message(),
            "edit_file: file: content exceeds 10 MiB cap (size=10485761)");
  EXPECT_EQ(Insert(R"({"path":"big","after_line":0,"content":"x"})").error().Message(),
            "insert_at_line: file: content exceeds 10 MiB cap (size=10485761)");
  EXPECT_EQ(Insert(R"({"path":".","after_line":0,"content":"x"})").error().Message(),
            "insert_at_line: file: path is a directory, not a file");
}

// A zero byte would cut the name short behind the guard's back (".env\0.txt"
// names .env to the system): such names are refused, nothing is touched.
TEST_F(FileToolsTest, NamesWithAZeroByteAreRefused) {
  Put(P(".env"), "SECRET=1\n");
  // The zero byte is added as a counted string, since a C string literal joined with + would be
  // cut at it.
  const std::string name = P(".env") + std::string(1, '\0') + ".txt";
  // JSON writes the zero byte as an escape, and decoding restores it, so the tool receives the
  // full name.
  const std::string json_name = Q(name);
  EXPECT_EQ(Read(R"({"path":)" + json_name + "}").error().Message(),
            "read_file: stat: stat " + name + ": invalid argument");
  // Here the zero byte sits in the parent folder's name, so creating that folder is what fails,
  // and the message names the parent alone.
  EXPECT_EQ(Write(R"({"path":)" + Q(P("sub") + std::string(1, '\0') + "/x.txt") + R"(,"content":"x"})").error().Message(),
            "write_file: mkdir: mkdir " + P("sub") + std::string(1, '\0') + ": invalid argument");
  // The parent folder exists this time, so the write gets as far as the open before the name is
  // refused.
  EXPECT_EQ(Write(R"({"path":)" + json_name + R"(,"content":"x"})").error().Message(),
            "write_file: write: open " + name + ": invalid argument");
  EXPECT_EQ(Edit(R"({"path":)" + json_name + R"(,"old_string":"1","new_string":"2"})").error().Message(),
            "edit_file: stat: stat " + name + ": invalid argument");
  // A name cut at the zero byte would have hit this file, and the one above would have created
  // "sub"; neither may have happened.
  EXPECT_EQ(Slurp(P(".env")), "SECRET=1\n");
  EXPECT_FALSE(fs::exists(P("sub")));
}

// A device reports no size and never ends; the editing tools refuse it
// before reading anything.
TEST_F(FileToolsTest, EditStopsReadingADevicePastTheCap) {
  EXPECT_EQ(Edit(R"({"path":"/dev/zero","old_string":"a","new_string":"b"})").error().Message(),
            "edit_file: file: path is a character device, not a regular file");
}

// Runs fn on another thread. Should it still run after a while (blocked on
// the FIFO), the FIFO is opened from here, fed and closed until fn returns,
// so that a fault fails the test instead of hanging it.
base::Result<std::string> RunUnblockingFifo(const std::string& fifo, std::function<base::Result<std::string>()> fn) {
  // The async policy forces a real thread. A deferred call would never report a timeout and would
  // run, and block, inside get().
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
    ADD_FAILURE() << "the tool blocked on " << fifo;
    // Repeats because a tool may block more than once, first in its open and then in a read.
    while (done.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout) {
      int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);  // counts as reader and writer: never waits
      if (fd >= 0) {
        (void)!::write(fd, "x\n", 2);
        // Keeps the descriptor open for a moment so that a blocked open can complete and see the
        // data; the close then lets a reader reach the end.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(fd);
      }
    }
  }
  return done.get();
}

TEST_F(FileToolsTest, SpecialFilesAreNeverOpened) {
  // A write into a FIFO whose reader left must not kill the test program.
  struct sigaction ignore {};
  // With the signal ignored, such a write returns an error instead. The old handling is put back
  // at the end of the test.
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  const std::string fifo = P("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = P("sock");
  int sfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so a long temp path must stop the test here, before the copy
  // below could overrun it.
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  // Binding creates the socket file. Nothing needs to listen, since the tools should refuse it by
  // its type alone.
  ASSERT_EQ(::bind(sfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // stat follows links, so the link must be reported as the pipe it leads to.
  fs::create_symlink(fifo, P("link-to-pipe"));

  struct Target {
    std::string path;
    std::string kind;
  };
  std::vector<Target> targets = {{fifo, "a named pipe (FIFO)"},
                                 {P("link-to-pipe"), "a named pipe (FIFO)"},
                                 {sock, "a socket"},
                                 {"/dev/null", "a character device"}};
  // A terminal would hand over the user's next line.
  if (fs::exists("/dev/tty")) targets.push_back({"/dev/tty", "a character device"});
  struct Call {
    runtime::Tool* tool;
    std::string name;
    // Starts with a comma, because it is pasted directly behind the path; empty means no further
    // keys.
    std::string extra;  // input keys after the path
  };
  const Call calls[] = {
      {read_.get(), "read_file", ""},
      {read_.get(), "read_file", R"(,"probe":true)"},
      {read_.get(), "read_file", R"(,"start_line":2,"end_line":3)"},
      {write_.get(), "write_file", R"(,"content":"x")"},
      {edit_.get(), "edit_file", R"(,"old_string":"a","new_string":"b")"},
      {insert_.get(), "insert_at_line", R"(,"after_line":0,"content":"x")"},
  };
  for (const Target& t : targets) {
    for (const Call& c : calls) {
      SCOPED_TRACE(c.name + " " + t.path + c.extra);
      const std::string input = R"({"path":)" + Q(t.path) + c.extra + "}";
      // The helper gets the FIFO for every target, as that is the one it can unblock; the link
      // leads to the same pipe.
      base::Result<std::string> r = RunUnblockingFifo(fifo, [&] { return c.tool->Execute(ctx_, input); });
      EXPECT_FALSE(r.ok());
      // All four tools word the refusal alike, apart from their own name in front.
      EXPECT_EQ(r.error().Message(), c.name + ": file: path is " + t.kind + ", not a regular file");
      EXPECT_TRUE(base::Is(r.error(), kErrNotRegularFile));
    }
  }
  ::close(sfd);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
}

// procfs files say they are empty and still hold text: read to their end.
TEST_F(FileToolsTest, ProcFilesOfSizeZeroAreReadToTheirEnd) {
  base::Result<std::string> r = Read(R"({"path":"/proc/self/status"})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The opening bracket on the same line belongs to the header with a line count. A file taken for
  // empty would have a newline after the path and "file has 0 lines".
  EXPECT_TRUE(r->starts_with("/proc/self/status (")) << *r;
  // The first tab follows the line number and the second belongs to the file, so this finds the
  // field at the start of a line.
  EXPECT_NE(r->find("\tName:\t"), std::string::npos) << *r;
  EXPECT_NE(r->find("\tPid:\t"), std::string::npos) << *r;
  r = Read(R"({"path":"/proc/self/status","probe":true})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_NE(r->find(" 1  Name:\t"), std::string::npos) << *r;
}

TEST_F(FileToolsTest, InsertAtLine) {
  const std::string f = P("f.txt");
  struct Case {
    std::string before;
    int after_line;
    std::string content;
    std::string after;
    std::string want;
  };
  const Case cases[] = {
      {"a\nb\nc\n", 0, "x", "x\na\nb\nc\n", "inserted into " + f + " after line 0: +1 lines (now 4 total)"},
      {"a\nb\nc\n", 3, "x", "a\nb\nc\nx\n", "inserted into " + f + " after line 3: +1 lines (now 4 total)"},
      {"a\nb\nc\n", 1, "x\ny\n\n", "a\nx\ny\nb\nc\n", "inserted into " + f + " after line 1: +2 lines (now 5 total)"},
      {"a\nb\nc\n", 4, "x", "",
       "insert_at_line: after_line=4 파일에는 3 라인밖에 없음 (=append 의도면 after_line=3 사용)"},
      {"a\r\nb", 2, "x", "a\r\nb\nx", "inserted into " + f + " after line 2: +1 lines (now 3 total)"},
      {"", 0, "x", "x\n", "inserted into " + f + " after line 0: +1 lines (now 2 total)"},
      {"", 1, "x", "\nx", "inserted into " + f + " after line 1: +1 lines (now 2 total)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before + " @" + std::to_string(c.after_line));
    Put(f, c.before);
    base::Result<std::string> r = Insert(R"({"path":"f.txt","after_line":)" + std::to_string(c.after_line) +
                                         R"(,"content":)" + Q(c.content) + "}");
    EXPECT_EQ(r.ok() ? *r : r.error().Message(), c.want);
    // As in the edit test, "" means that the file must be unchanged, which covers the refused
    // insertion.
    EXPECT_EQ(Slurp(f), c.after.empty() ? c.before : c.after);
  }
}

}  // namespace
}  // namespace velmar::tools
