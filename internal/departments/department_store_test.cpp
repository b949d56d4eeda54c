/*
 * Tests the department store through real files in temporary folders. DepartmentFolder gives a
 * test its own store plus helpers that plant raw files beside it and read back the bytes it wrote,
 * so both the returned values and the file contents are checked. The tests cover the file format,
 * ordering and listing, ids that are not file names, error texts, and creation from several
 * threads. Expected sort orders depend on how many records a folder already holds, so each edge
 * case starts with a fresh one.
 */
#include "departments/department_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testsupport/testsupport.h"

namespace velmar::departments {
namespace {

using testsupport::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Dereferences the result unchecked, so the text must be a valid RFC 3339 time.
int64_t At(const char* text) { return *base::ParseRFC3339(text); }

// A store over a fresh folder.
struct DepartmentFolder {
  // The order of these three members matters: dir is built from tmp and store from dir.
  // Destruction runs backwards, so the store goes before its folder.
  TempDir tmp;
  std::string dir = Dir(tmp.Join("ws"));
  std::unique_ptr<Store> store = std::move(*NewStore(dir));

  std::string Path(const std::string& id) const { return dir + "/" + id + ".json"; }
  // Takes a whole file name, unlike Path and Bytes, which take an id and add ".json"; that lets a
  // case plant "notes.txt". A failed ASSERT leaves only this helper, not the test that called it.
  void Put(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, bytes).ok()) << name;
  }
  std::string Bytes(const std::string& id) const {
    base::Result<std::string> bytes = base::ReadFile(Path(id));
    // The placeholder is not JSON, so a comparison with an encoded record fails visibly when the
    // file is absent.
    return bytes.ok() ? *bytes : "<missing>";
  }
  // Order 0 asks the store for an automatic place. EXPECT is used because ASSERT needs a function
  // returning void; on failure an empty record comes back.
  Department Make(int64_t sort_order = 0, std::string name = "d") const {
    base::Result<Department> d = store->Create({.name = std::move(name), .sort_order = sort_order});
    EXPECT_TRUE(d.ok()) << d.error().Message();
    return d.ok() ? *d : Department{};
  }
  std::vector<std::string> ListedNames() const {
    std::vector<std::string> names;
    base::Result<std::vector<Department>> list = store->List();
    EXPECT_TRUE(list.ok()) << list.error().Message();
    if (list.ok()) {
      for (const Department& d : *list) names.push_back(d.name);
    }
    return names;
  }
};

TEST(DepartmentStore, FileFormatKeyOrderOmittedKeysAndModes) {
  DepartmentFolder f;
  EXPECT_EQ(f.dir, f.tmp.Join("ws") + "/.velmar/departments");
  EXPECT_EQ(ModeOf(f.dir), 0700u);
  EXPECT_EQ(ModeOf(f.tmp.Join("ws") + "/.velmar"), 0700u);

  // The name mixes Korean text, angle brackets, an ampersand and quotes: only the quotes may come
  // out escaped. The fraction .120 must lose its trailing zero.
  Department full{.id = "d-1",
                  .name = "개발 <팀> & \"QA\"",
                  .description = "만든다",
                  .lead_agent_id = "lead-1",
                  .color = "#22c55e",
                  .icon = "code",
                  .sort_order = -5,
                  .created_at = At("2026-03-04T05:06:07.120Z")};
  EXPECT_EQ(EncodeDepartment(full),
            "{\n"
            "  \"id\": \"d-1\",\n"
            "  \"name\": \"개발 <팀> & \\\"QA\\\"\",\n"
            "  \"description\": \"만든다\",\n"
            "  \"lead_agent_id\": \"lead-1\",\n"
            "  \"color\": \"#22c55e\",\n"
            "  \"icon\": \"code\",\n"
            "  \"sort_order\": -5,\n"
            "  \"created_at\": \"2026-03-04T05:06:07.12Z\"\n"
            "}");
  // An empty name is still written; empty texts and order 0 are not.
  EXPECT_EQ(EncodeDepartment({.id = "d-2", .created_at = At("2026-03-04T05:06:07Z")}),
            "{\n  \"id\": \"d-2\",\n  \"name\": \"\",\n  \"created_at\": \"2026-03-04T05:06:07Z\"\n}");

  // Taken before Create, so the creation time can be compared without knowing its exact value.
  const int64_t before = base::NowUnixNanos();
  Department made = *f.store->Create({.name = "Ops", .color = "red"});
  EXPECT_EQ(made.id.size(), 36u);
  EXPECT_GE(made.created_at, before);
  EXPECT_EQ(f.Bytes(made.id), EncodeDepartment(made));
  EXPECT_EQ(ModeOf(f.Path(made.id)), 0600u);
  EXPECT_EQ(*f.store->Load(made.id), made);
  // The record is written to a ".tmp" file and renamed, so none may remain after a successful
  // write.
  EXPECT_FALSE(base::FileExists(f.Path(made.id) + ".tmp"));

  // Keys in another case, unknown keys and nulls read the ordinary way.
  f.Put(
      "hand.json",
      R"({"ID":"hand","Name":"N","color":null,"extra":[1],"SORT_ORDER":3e3,"created_at":"2026-01-01T00:00:00+09:00"})");
  Department hand = *f.store->Load("hand");
  EXPECT_EQ(hand.name, "N");
  EXPECT_EQ(hand.sort_order, 3000);
  // Midnight at +09:00 is 15:00 UTC on the day before, hence the last day of 2025.
  EXPECT_EQ(hand.created_at, At("2025-12-31T15:00:00Z"));
}

// The edge cases of ordering, listing, patching and deleting, one folder
// each.
TEST(DepartmentStore, OrderListPatchAndDeleteEdgeCases) {
  struct Case {
    const char* name;
    std::function<void(DepartmentFolder&)> run;
  };
  const Case cases[] = {
      {"automatic orders step by 1000",
       [](DepartmentFolder& f) {
         // The first order comes from the file count, 0 * 1000 + 1000; the next two add 1000 to
         // the largest order found.
         EXPECT_EQ(f.Make().sort_order, 1000);
         EXPECT_EQ(f.Make().sort_order, 2000);
         EXPECT_EQ(f.Make().sort_order, 3000);
       }},
      {"an explicit 5, then the next automatic one is 1005",
       [](DepartmentFolder& f) {
         EXPECT_EQ(f.Make(5).sort_order, 5);
         // The step is added to the largest order as it stands, 5 + 1000, with no rounding to a
         // multiple of 1000.
         EXPECT_EQ(f.Make().sort_order, 1005);
       }},
      {"no positive order: files x 1000 + 1000; order 0 has no key",
       [](DepartmentFolder& f) {
         Department zero = f.Make(-1);
         // Create would read 0 as a request for an automatic order, so the record starts at -1 and
         // is patched to 0.
         ASSERT_TRUE(f.store->ApplyPatch(zero.id, {.sort_order = 0}).ok());
         EXPECT_EQ(f.Bytes(zero.id).find("sort_order"), std::string::npos) << f.Bytes(zero.id);
         f.Make(-7);
         // Two files exist, with orders 0 and -7. Neither is positive, so the count decides: 2 *
         // 1000 + 1000.
         EXPECT_EQ(f.Make().sort_order, 3000);
       }},
      {"-5 lists before the automatic ones",
       [](DepartmentFolder& f) {
         f.Make(0, "auto-1");
         f.Make(0, "auto-2");
         f.Make(-5, "minus-5");
         EXPECT_EQ(f.ListedNames(), (std::vector<std::string>{"minus-5", "auto-1", "auto-2"}));
       }},
      {"notes.txt, a folder x.json and a broken y.json are not listed; the broken one counts",
       [](DepartmentFolder& f) {
         f.Put("notes.txt", R"({"name":"notes","sort_order":9000})");
         ASSERT_EQ(::mkdir((f.dir + "/x.json").c_str(), 0700), 0);
         f.Put("y.json", "{broken");
         // Only y.json counts: 1 * 1000 + 1000. Counting the folder x.json as well would give
         // 3000, and reading the order in notes.txt would give 10000.
         EXPECT_EQ(f.Make(0, "new").sort_order, 2000);
         EXPECT_EQ(f.ListedNames(), std::vector<std::string>{"new"});
       }},
      {"clearing only the lead drops its key and keeps the rest",
       [](DepartmentFolder& f) {
         Department d = *f.store->Create(
             {.name = "Eng", .description = "d", .lead_agent_id = "lead", .color = "blue", .icon = "i"});
         // An empty string is a present value and clears the lead; the fields not named here stay
         // absent and keep what was stored.
         Department patched = *f.store->ApplyPatch(d.id, {.lead_agent_id = ""});
         Department want = d;
         want.lead_agent_id.clear();
         EXPECT_EQ(patched, want);
         EXPECT_EQ(f.Bytes(d.id), EncodeDepartment(want));
         EXPECT_EQ(f.Bytes(d.id).find("lead_agent_id"), std::string::npos);
       }},
      {"a second delete is not found",
       [](DepartmentFolder& f) {
         Department d = f.Make();
         EXPECT_TRUE(f.store->Delete(d.id).ok());
         EXPECT_TRUE(f.store->Delete(d.id).Is(kErrDepartmentNotFound));
         EXPECT_TRUE(f.store->Load(d.id).error().Is(kErrDepartmentNotFound));
       }},
      {"../agents/x is never a path",
       [](DepartmentFolder& f) {
         // A real record is planted where "../agents/x" would lead, so an id used as a path would
         // find it and the checks below would fail.
         const std::string outside = f.dir + "/../agents";
         ASSERT_TRUE(base::MkdirAll(outside).ok());
         ASSERT_TRUE(base::WriteFileAtomic(outside + "/x.json", R"({"id":"x","name":"agent"})").ok());
         for (const std::string id : {"../agents/x", "..", ".", "", "a\\b"}) {
           SCOPED_TRACE(id);
           EXPECT_EQ(f.store->Load(id).error().Message(), "departments: department not found");
           EXPECT_TRUE(f.store->ApplyPatch(id, {.name = "taken"}).error().Is(kErrDepartmentNotFound));
           EXPECT_TRUE(f.store->Delete(id).Is(kErrDepartmentNotFound));
         }
         // Neither the refused patch nor the refused delete may have touched the planted file.
         EXPECT_EQ(*base::ReadFile(outside + "/x.json"), R"({"id":"x","name":"agent"})");
       }},
      {"equal orders list by creation time, not by file name",
       [](DepartmentFolder& f) {
         // File names and creation times run in opposite directions, so a listing by name would
         // give "later" first.
         f.Put("a.json", R"({"id":"a","name":"later","sort_order":7,"created_at":"2026-01-02T00:00:00Z"})");
         f.Put("b.json", R"({"id":"b","name":"earlier","sort_order":7,"created_at":"2026-01-01T00:00:00Z"})");
         EXPECT_EQ(f.ListedNames(), (std::vector<std::string>{"earlier", "later"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so no case sees another's files, which would shift the automatic
    // orders.
    DepartmentFolder f;
    c.run(f);
  }
}

TEST(DepartmentStore, ErrorTextsNameTheIdAndTheCause) {
  DepartmentFolder f;
  // Valid JSON, but an array: parsing succeeds and the check for an object refuses it.
  f.Put("broken.json", "[1]");
  EXPECT_EQ(f.store->Load("broken").error().Message(),
            "departments: unmarshal \"broken\": json: cannot unmarshal array into a department record");
  f.Put("typed.json", R"({"sort_order":1.5})");
  EXPECT_EQ(f.store->Load("typed").error().Message(),
            "departments: unmarshal \"typed\": json: cannot unmarshal number 1.5 into department field sort_order "
            "of type int64");
  // A patch loads the record first, so it must fail with the same text as Load.
  EXPECT_EQ(f.store->ApplyPatch("typed", {.name = "x"}).error().Message(), f.store->Load("typed").error().Message());
  // A named pipe is refused without blocking on it.
  ASSERT_EQ(::mkfifo(f.Path("pipe").c_str(), 0600), 0);
  EXPECT_EQ(f.store->Load("pipe").error().Message(),
            "departments: read \"pipe\": read " + f.Path("pipe") + ": not a regular file");
  // The folder now holds an array, a mistyped record and a pipe. The listing still succeeds and is
  // empty.
  EXPECT_EQ(f.ListedNames(), std::vector<std::string>{});

  // A regular file stands where a parent folder is needed, so creating the folder fails even for
  // root, whom permission bits would not stop.
  ASSERT_TRUE(base::WriteFileAtomic(f.tmp.Join("file"), "x").ok());
  base::Result<std::unique_ptr<Store>> bad = NewStore(f.tmp.Join("file") + "/departments");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(
      bad.error().Message().starts_with("departments: create store dir \"" + f.tmp.Join("file") + "/departments\": "))
      << bad.error().Message();

  // The folder gone: List fails, Create takes 1000 and fails to write.
  DepartmentFolder gone;
  // rmdir removes only empty folders, which this one is, as nothing has been created in it.
  ASSERT_EQ(::rmdir(gone.dir.c_str()), 0);
  EXPECT_EQ(gone.store->List().error().Message(),
            "departments: list dir: open " + gone.dir + ": no such file or directory");
  base::Result<Department> made = gone.store->Create({.name = "x"});
  ASSERT_FALSE(made.ok());
  EXPECT_TRUE(made.error().Message().starts_with("departments: write tmp \"")) << made.error().Message();
}

// A file whose inner id was edited by hand is still written back to itself.
TEST(DepartmentStore, PatchWritesTheFileItLoaded) {
  DepartmentFolder f;
  // The file is "real" while the id inside it points out of the folder; the write must follow the
  // name passed to ApplyPatch.
  f.Put("real.json", R"({"id":"../agents/evil","name":"n","created_at":"2026-01-01T00:00:00Z"})");
  Department patched = *f.store->ApplyPatch("real", {.color = "red"});
  EXPECT_EQ(patched.id, "../agents/evil");
  EXPECT_EQ(f.Bytes("real"), EncodeDepartment(patched));
  EXPECT_FALSE(base::FileExists(f.dir + "/../agents/evil.json"));
}

TEST(DepartmentStore, ConcurrencyCreatesNeverShareAnAutomaticOrder) {
  DepartmentFolder f;
  constexpr int kCreators = 8;
  // Holds the threads until all eight have arrived, so that their Create calls are likely to
  // overlap.
  std::latch go(kCreators);
  std::mutex mu;
  std::set<int64_t> orders;
  std::vector<std::thread> threads;
  for (int i = 0; i < kCreators; ++i) {
    threads.emplace_back([&] {
      go.arrive_and_wait();
      base::Result<Department> d = f.store->Create({.name = "c"});
      // Inside the lambda a failed ASSERT ends only this thread's work; the missing order then
      // shows up in the count below.
      ASSERT_TRUE(d.ok()) << d.error().Message();
      std::lock_guard lock(mu);
      orders.insert(d->sort_order);
    });
  }
  // After the joins no thread can touch orders, so it is read without the mutex.
  for (std::thread& t : threads) t.join();
  // A set drops duplicates, so eight entries mean eight different orders. With 1000 as the
  // smallest and 8000 as the largest, the sequence began at the first step and ended at the
  // eighth.
  EXPECT_EQ(orders.size(), static_cast<size_t>(kCreators));
  EXPECT_EQ(*orders.begin(), 1000);
  EXPECT_EQ(*orders.rbegin(), 1000 * kCreators);
  EXPECT_EQ(f.store->List()->size(), static_cast<size_t>(kCreators));
}

}  // namespace
}  // namespace velmar::departments
