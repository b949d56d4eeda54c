#include "base/json_folder.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/testsupport.h"

namespace velmar::base::json_folder {
namespace {

inline const ErrorKind kErrTestRecordNotFound{"test: record not found"};

// An id that no record can have is simply not found: never a file system
// error naming the folder.
TEST(JsonFolder, IdsThatNameNoRecordAreNotFound) {
  testsupport::TempDir dir;
  ASSERT_FALSE(WriteRecord(dir.path(), std::string(kMaxIDBytes, 'x'), "{}", "test", "longest"));
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"agent-1", true},
      {std::string(kMaxIDBytes, 'x'), true},  // its record was just written
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {std::string(kMaxIDBytes + 1, 'x'), false},
      {std::string(251, 'x'), false},  // "<id>.json" is one byte past a file name
      {std::string(4096, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.size() > 20 ? std::to_string(c.id.size()) + " bytes" : c.id);
    EXPECT_EQ(IsSafeID(c.id), c.safe);
    if (c.safe) continue;
    Result<std::string> read = ReadRecord(dir.path(), c.id, kErrTestRecordNotFound, "test");
    ASSERT_FALSE(read.ok());
    EXPECT_TRUE(read.error().Is(kErrTestRecordNotFound)) << read.error().Message();
    EXPECT_EQ(read.error().Message(), kErrTestRecordNotFound.text);
    EXPECT_TRUE(DeleteRecord(dir.path(), c.id, kErrTestRecordNotFound).Is(kErrTestRecordNotFound));
  }
  EXPECT_TRUE(ReadRecord(dir.path(), std::string(kMaxIDBytes, 'x'), kErrTestRecordNotFound, "test").ok());
}

}  // namespace
}  // namespace velmar::base::json_folder
