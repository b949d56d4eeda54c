/*
 * Maps ids to "<dir>/<id>.json" and reads, replaces, deletes and lists those files. ReadRecord and
 * DeleteRecord test the id with IsSafeID before they build a path; WriteRecord does not, so its
 * caller must pass a file_id that passes that test. ReadRecord hands back raw bytes, and
 * ParseRecord is the separate step that makes a document of them. No state is kept between calls.
 */
#include "base/json_folder.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace velmar::base::json_folder {

bool IsSafeID(std::string_view id) {
  // The length 3 is given because the set holds a NUL, where a plain C string would end.
  return !id.empty() && id.size() <= kMaxIDBytes && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string RecordPath(std::string_view dir, std::string_view id) {
  return std::string(dir) + "/" + std::string(id) + ".json";
}

Result<std::string> ReadRecord(const std::string& dir, std::string_view id, const ErrorKind& not_found,
                               std::string_view what) {
  if (!IsSafeID(id)) return Error::Of(not_found);
  Result<std::string> bytes = ReadRegularFile(RecordPath(dir, id));
  if (!bytes.ok()) {
    if (bytes.error().Is(kErrNotExist)) return Error::Of(not_found);
    return Error::Wrap(std::string(what) + ": read " + Quote(id), bytes.error());
  }
  return bytes;
}

Error WriteRecord(const std::string& dir, std::string_view file_id, std::string_view bytes, std::string_view what,
                  std::string_view record_id) {
  ReplaceStep failed_at = ReplaceStep::kWriteTemp;
  if (Error err = ReplaceViaTempSibling(RecordPath(dir, file_id), bytes, &failed_at)) {
    // The path comes from file_id but the message names record_id, as the two may differ.
    return Error::Wrap(
        std::string(what) + (failed_at == ReplaceStep::kRename ? ": rename " : ": write tmp ") + Quote(record_id), err);
  }
  return Error();
}

Error DeleteRecord(const std::string& dir, std::string_view id, const ErrorKind& not_found) {
  if (!IsSafeID(id)) return Error::Of(not_found);
  const std::string path = RecordPath(dir, id);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Error::Of(not_found);
    return ErrnoError("remove", path, errno);
  }
  return Error();
}

Result<std::vector<std::string>> ListIDs(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return ErrnoError("open", dir, errno);
  std::vector<std::string> ids;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    // Some file systems leave d_type unknown. lstat does not follow links, so a link to a folder
    // is no folder here, just as with DT_LNK.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // "a.b.json" gives the id "a.b"; a leftover "a.json.tmp" ends in ".tmp" and is skipped.
    const size_t dot = name.rfind('.');
    if (is_dir || dot == std::string::npos || name.compare(dot, std::string::npos, ".json") != 0) continue;
    ids.push_back(name.substr(0, dot));
    errno = 0;
  }
  // Saved first, since closedir may change errno.
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return ErrnoError("readdir", dir, read_errno);
  std::sort(ids.begin(), ids.end());  // by name, as a directory listing reads
  return ids;
}

Result<OrderedJson> ParseRecord(std::string_view bytes) {
  std::string scratch;
  std::string_view text = SubstituteInvalidText(bytes, scratch);
  Result<OrderedJson> doc = ParseOrderedJson(text);
  if (!doc.ok()) return JsonSyntaxError(text);
  return doc;
}

bool KeyIs(std::string_view key, std::string_view want) {
  // The size test must come first: this form of std::equal does not check the end of want.
  return key.size() == want.size() && std::equal(key.begin(), key.end(), want.begin(), [](char a, char b) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(a) == lower(b);
         });
}

const char* KindName(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::string:
      return "string";
    case OrderedJson::value_t::boolean:
      return "bool";
    case OrderedJson::value_t::array:
      return "array";
    case OrderedJson::value_t::object:
      return "object";
    case OrderedJson::value_t::null:
      return "null";
    // Covers the signed, unsigned and floating types alike.
    default:
      return "number";
  }
}

bool IsZeroInstant(std::string_view text) {
  // The prefix has 19 bytes, so size 20 leaves exactly one more, whichever it is. A fraction such
  // as ".5Z" makes the text longer and does not match.
  return text.starts_with("0001-01-01T00:00:00") &&
         (text.size() == 20 || text == "0001-01-01T00:00:00+00:00" || text == "0001-01-01T00:00:00-00:00");
}

}  // namespace velmar::base::json_folder
