/*
 * Holds a conversation's messages in memory and mirrors each change of them as one line of a file.
 * A write validates the tool inputs, builds the record text, appends it and only then changes the
 * list in memory, so a failed write leaves the list's messages as they were. Opening an existing
 * session and the first read after an Unload go through the same Replay, which splits the file
 * into lines, parses each into a Record and applies it in file order. Once a session is handed
 * out, its state changes only under the exclusive lock.
 */
#include "runtime/session.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.h"
#include "base/format.h"
#include "base/json.h"
#include "runtime/tenant.h"
#include "runtime/json_forms.h"

namespace velmar::runtime {

using base::Error;
using base::Result;

namespace {

Error Closed() { return Error::Of(base::kErrClosed, "session: closed"); }

std::string SessionPath(const std::string& dir, const std::string& id) { return JoinPath({dir, id + ".jsonl"}); }

// Raw tool inputs are spliced verbatim into the line, so one that is not
// JSON would make the whole record unreadable: refuse it before writing.
Error CheckRawInputs(const std::vector<Message>& messages) {
  for (const Message& m : messages) {
    for (const ContentBlock& b : m.content) {
      if (!b.input.empty() && !base::IsValidJson(b.input)) {
        return Error::New("json: invalid tool input of block " + base::Quote(b.id));
      }
    }
  }
  return Error();
}

void WriteMessages(base::JsonWriter& w, const std::vector<Message>& messages) {
  w.Key("messages").BeginArray();
  for (const Message& m : messages) WriteJson(w, m);
  w.EndArray();
}

// Gives the record without a line feed; WriteRecordLocked adds it.
std::string TurnRecord(const std::vector<Message>& messages) {
  base::JsonWriter w;
  w.BeginObject().Key("ts").String(base::FormatRFC3339Nano(base::NowUnixNanos()));
  w.Key("turn").BeginObject();
  WriteMessages(w, messages);
  w.EndObject().EndObject();
  return w.Take();
}

std::string CompactRecord(const CompactionResult& result) {
  base::JsonWriter w;
  w.BeginObject().Key("ts").String(base::FormatRFC3339Nano(base::NowUnixNanos()));
  w.Key("compact").BeginObject();
  WriteMessages(w, result.messages);
  // An empty summary and a count of 0 are left out. Replay needs neither: it checks their kind and
  // rebuilds the list from the messages alone.
  if (!result.summary.empty()) w.Key("summary").String(result.summary);
  if (result.removed_count != 0) w.Key("removed").Int(result.removed_count);
  w.EndObject().EndObject();
  return w.Take();
}

// ---- Replay ------------------------------------------------------------------

// One decoded line. Presence follows the record's keys (null counts as absent).
struct Record {
  // ParseRecord may fill more than one of these; ApplyLine then prefers compact to turn, and turn
  // to message.
  std::optional<Message> message;
  std::optional<std::vector<Message>> turn;
  std::optional<std::vector<Message>> compact;
};

// Takes the type test as a member pointer, so one function serves strings and integers. A null
// value passes unparsed, while a number under "ts" fails with the given text.
Error CheckKind(std::string_view raw, bool (base::Json::*is)() const noexcept, const char* what) {
  if (raw == "null") return Error();
  auto j = base::ParseJson(raw);
  if (!j.ok() || !((*j).*is)()) return Error::New(std::string("json: ") + what);
  return Error();
}

Result<std::vector<Message>> ParseMessageList(std::string_view raw) {
  std::vector<Message> out;
  if (raw == "null") return out;
  auto elems = base::RawArrayElements(raw);
  if (!elems.ok()) return Error::New("json: messages must be an array");
  for (std::string_view e : *elems) {
    if (e == "null") {
      // A null element becomes a default message, so the list keeps its length.
      out.emplace_back();
      continue;
    }
    out.push_back(VELMAR_TRY(ParseMessage(e)));
  }
  return out;
}

// The "messages" of a turn or compact object; other keys are checked for
// their kind only, so a line that is not the record's JSON counts as corrupt.
Result<std::optional<std::vector<Message>>> ParseHistoryObject(std::string_view raw, bool compact) {
  // Null means absent, but an object without messages counts as present with an empty list:
  // {"compact":{}} clears the history when applied, while {"compact":null} leaves it alone.
  if (raw == "null") return std::optional<std::vector<Message>>();
  auto members = base::RawObjectMembers(raw);
  if (!members.ok()) return Error::New(compact ? "json: compact must be an object" : "json: turn must be an object");
  std::vector<Message> messages;
  for (const auto& m : *members) {
    if (m.key == "messages") {
      messages = VELMAR_TRY(ParseMessageList(m.value));
    } else if (compact && m.key == "summary") {
      VELMAR_RETURN_IF_ERROR(CheckKind(m.value, &base::Json::is_string, "summary must be a string"));
    } else if (compact && m.key == "removed") {
      VELMAR_RETURN_IF_ERROR(CheckKind(m.value, &base::Json::is_number_integer, "removed must be an integer"));
    }
  }
  return std::optional<std::vector<Message>>(std::move(messages));
}

// Reads one line into a Record. Unknown keys are passed over, a null line gives an empty Record,
// and the first error under a known key rejects the whole line, so no part of a bad record reaches
// the list.
Result<Record> ParseRecord(std::string_view line) {
  Record r;
  if (line == "null") return r;
  auto members = VELMAR_TRY(base::RawObjectMembers(line));  // already "json: ..."
  for (const auto& m : members) {
    if (m.key == "ts") {
      VELMAR_RETURN_IF_ERROR(CheckKind(m.value, &base::Json::is_string, "ts must be a string"));
    } else if (m.key == "message") {
      if (m.value != "null") r.message = VELMAR_TRY(ParseMessage(m.value));
    } else if (m.key == "turn") {
      r.turn = VELMAR_TRY(ParseHistoryObject(m.value, false));
    } else if (m.key == "compact") {
      r.compact = VELMAR_TRY(ParseHistoryObject(m.value, true));
    }
  }
  return r;
}

// Applies one line to the list. The line is parsed in full before the list is touched, and a bad
// line costs only itself: it is reported and the replay goes on.
void ApplyLine(std::string_view line, int64_t number, const std::string& path, std::vector<Message>& list) {
  if (line.empty()) return;
  auto rec = ParseRecord(line);
  if (!rec.ok()) {
    std::fprintf(stderr, "session: skipping corrupt line %lld in %s: %s\n", static_cast<long long>(number),
                 path.c_str(), rec.error().Message().c_str());
    return;
  }
  if (rec->compact) {
    list = std::move(*rec->compact);
  } else if (rec->turn) {
    for (Message& m : *rec->turn) list.push_back(std::move(m));
  } else if (rec->message) {
    list.push_back(std::move(*rec->message));
  } else {
    std::fprintf(stderr, "session: skipping empty line %lld in %s\n", static_cast<long long>(number), path.c_str());
  }
}

// Reads the file line by line. A line over the limit is dropped as it is
// read (never held whole) and reported as corrupt; it does not end the replay.
// *unterminated tells whether the last line lacks its line feed.
Result<std::vector<Message>> Replay(const std::string& path, bool* unterminated) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::ErrnoError("open", path, errno);
  std::vector<Message> list;
  std::string line;
  bool too_long = false;
  int64_t number = 0;
  auto finish_line = [&] {
    ++number;
    // The carriage return goes before the size check: a line of exactly the limit followed by \r\n
    // is accepted, while one more byte of text is refused.
    if (!too_long && !line.empty() && line.back() == '\r') line.pop_back();
    if (too_long || line.size() > kMaxSessionLineBytes) {
      std::fprintf(stderr, "session: skipping corrupt line %lld in %s: line longer than %zu bytes\n",
                   static_cast<long long>(number), path.c_str(), kMaxSessionLineBytes);
    } else {
      ApplyLine(line, number, path, list);
    }
    line.clear();
    too_long = false;
  };
  std::string buf(64 * 1024, '\0');
  bool pending = false;  // bytes of an unfinished line were read
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::ErrnoError("read", path, err);
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      // One byte of slack for a carriage return before the line feed.
      if (!too_long && line.size() + piece.size() > kMaxSessionLineBytes + 1) {
        too_long = true;
        // The swap frees the buffer at once; clear would keep its capacity while the rest of the
        // long line is read past.
        std::string().swap(line);
      }
      if (!too_long) line.append(piece);
      if (nl == std::string_view::npos) {
        pending = true;
        break;
      }
      finish_line();
      pending = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  ::close(fd);
  *unterminated = pending;
  // A last line without a line feed is applied like the others: for "a\nb" the loop finishes a,
  // and b is finished here with *unterminated true.
  if (pending) finish_line();
  return list;
}

}  // namespace

// ---- Session -------------------------------------------------------------------

Session::Session(std::string id, std::string dir, std::string path, std::unique_ptr<base::AppendFile> file,
                 std::vector<Message> messages)
    : id_(std::move(id)),
      dir_(std::move(dir)),
      path_(std::move(path)),
      file_(std::move(file)),
      messages_(MessageList(std::move(messages))) {}

// Tries the shared lock first, so readers run side by side while the list is loaded. A shared lock
// cannot be turned into an exclusive one, so it is released before the other is taken; another
// thread may reload in between, which ReloadLocked notices by checking the flag again.
template <typename F>
auto Session::ReadHistory(F&& read) const {
  {
    std::shared_lock<std::shared_mutex> l(mu_);
    if (!unloaded_) return read(messages_);
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  ReloadLocked();
  return read(messages_);
}

void Session::ReloadLocked() const {
  if (!unloaded_) return;
  bool unterminated = false;
  Result<std::vector<Message>> replayed = Replay(path_, &unterminated);
  if (!replayed.ok()) {
    // The file went away under a running daemon: the history is lost as it
    // would be at the next start.
    std::fprintf(stderr, "session: reload %s: %s\n", path_.c_str(), replayed.error().Message().c_str());
  }
  // The flag is cleared after a failed replay too, so later readers get the empty list without
  // another try.
  messages_ = MessageList(replayed.ok() ? std::move(*replayed) : std::vector<Message>());
  unloaded_ = false;
}

std::vector<Message> Session::Messages() const {
  return ReadHistory([](const MessageList& m) { return m.ToVector(); });
}

MessageList Session::SharedMessages() const {
  return ReadHistory([](const MessageList& m) { return m; });
}

MessageList Session::SharedTail(size_t n) const {
  return ReadHistory([n](const MessageList& m) {
    MessageList tail;
    // The comparison keeps the unsigned subtraction from wrapping: of 10 messages, n = 3 starts at
    // 7 and n = 20 at 0.
    const size_t from = n < m.size() ? m.size() - n : 0;
    tail.reserve(m.size() - from);
    for (size_t i = from; i < m.size(); ++i) tail.push_back(m.SharedAt(i));
    return tail;
  });
}

void Session::Unload() {
  std::unique_lock<std::shared_mutex> l(mu_);
  // A torn file may hold bytes of a record that the list never took in, so a replay could differ
  // from what is in memory.
  if (!file_ || torn_tail_ || unloaded_) return;
  messages_ = MessageList();
  unloaded_ = true;
}

bool Session::Loaded() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return !unloaded_;
}

uint64_t Session::Revision() const {
  std::shared_lock<std::shared_mutex> l(mu_);
  return revision_;
}

Error Session::WriteRecordLocked(const std::string& record) {
  // Replay would skip it as corrupt and lose the whole turn with it.
  if (record.size() > kMaxSessionLineBytes) {
    return Error::New(fmt::format("session: record of {} bytes is over the limit of {} bytes", record.size(),
                                  kMaxSessionLineBytes));
  }
  std::string line;
  // Room for two line feeds: the closing one and, after a torn tail, the one in front.
  line.reserve(record.size() + 2);
  if (torn_tail_) line += '\n';
  line += record;
  line += '\n';

  // Remember where the file ends so a failed write can be cut off again.
  struct stat st;
  bool have_size = ::stat(path_.c_str(), &st) == 0;
  Error err = file_->Append(line);
  if (err.ok()) {
    torn_tail_ = false;
    return Error();
  }
  // A successful cut leaves torn_tail_ as it was instead of clearing it: when the line began with
  // a line feed to end an older fragment, that line feed was cut off as well and is needed again.
  if (!(have_size && ::truncate(path_.c_str(), st.st_size) == 0)) torn_tail_ = true;
  return Error::Wrap(err.Is(base::kErrSyncFailed) ? "session: fsync" : "session: write", err);
}

Error Session::AppendTurn(const std::vector<Message>& messages) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!file_) return Closed();
  if (messages.empty()) return Error();
  int64_t now = base::NowUnixMillis();
  std::vector<Message> copies = messages;
  for (Message& m : copies) {
    if (m.created_at == 0) m.created_at = now;
  }
  VELMAR_RETURN_IF_ERROR_WRAP(CheckRawInputs(copies), "session: marshal");
  // The reload comes before the write: a replay made afterwards would already read the new record,
  // and the loop below would then add its messages a second time.
  ReloadLocked();
  VELMAR_RETURN_IF_ERROR(WriteRecordLocked(TurnRecord(copies)));
  for (Message& m : copies) messages_.push_back(std::move(m));
  ++revision_;
  return Error();
}

Error Session::ApplyCompaction(const CompactionResult& result) {
  std::unique_lock<std::shared_mutex> l(mu_);
  if (!file_) return Closed();
  VELMAR_RETURN_IF_ERROR_WRAP(CheckRawInputs(result.messages), "session: marshal");
  VELMAR_RETURN_IF_ERROR(WriteRecordLocked(CompactRecord(result)));
  // No reload is needed, because the result replaces the list whatever it was; clearing the flag
  // keeps the next reader from replaying the file.
  messages_ = result.messages;
  unloaded_ = false;
  ++revision_;
  return Error();
}

Error Session::Close() {
  std::unique_lock<std::shared_mutex> l(mu_);
  // A null file_ is what marks the session as closed. The path stays, so a session closed while
  // unloaded can still replay its file for a reader.
  file_.reset();
  return Error();
}

// ---- Opening ---------------------------------------------------------------------

bool IsNativeSessionID(std::string_view text) {
  if (text.size() != 16) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<std::shared_ptr<Session>> NewSession(const std::string& dir) {
  if (dir.empty()) return Error::New("session: dir is empty");
  VELMAR_RETURN_IF_ERROR_WRAP(base::MkdirAll(dir, base::kPrivateDirMode), "session: mkdir " + base::Quote(dir));
  // The id has to be 16 digits in the form IsNativeSessionID accepts, or OpenSession would refuse
  // the session later.
  std::string id = base::RandomHex(8);
  std::string path = SessionPath(dir, id);
  auto file =
      VELMAR_TRY_WRAP(base::AppendFile::Open(path, base::kPrivateFileMode), "session: open " + base::Quote(path));
  // The constructor is private and so out of reach of std::make_shared, hence the plain new.
  return std::shared_ptr<Session>(new Session(id, dir, path, std::move(file), {}));
}

Result<std::shared_ptr<Session>> OpenSession(const std::string& dir, const std::string& id) {
  if (dir.empty()) return Error::New("session: dir is empty");
  if (id.empty()) return Error::New("session: id is empty");
  // The id becomes part of a path: anything but a native id could name a
  // file elsewhere ("../x"), so it is refused before the file system is touched.
  if (!IsNativeSessionID(id)) {
    return Error::New("session: invalid id " + base::Quote(id) + " (want 16 lower-case hexadecimal digits)");
  }
  std::string path = SessionPath(dir, id);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Error::Wrap("session: stat " + base::Quote(path), base::ErrnoError("stat", path, errno));
  }
  bool unterminated = false;
  auto messages = VELMAR_TRY_WRAP(Replay(path, &unterminated), "session: replay " + base::Quote(path));
  auto file =
      VELMAR_TRY_WRAP(base::AppendFile::Open(path, base::kPrivateFileMode), "session: open " + base::Quote(path));
  auto session = std::shared_ptr<Session>(new Session(id, dir, path, std::move(file), std::move(messages)));
  // A last line without its line feed (a crash mid-write, a hand edit) must
  // not swallow the next record.
  session->torn_tail_ = unterminated;
  return session;
}

}  // namespace velmar::runtime
