// FileServer: the files of one folder over HTTP, for the web user interface
// and the graph files.
//
// Lookup takes the escaped request path and finds a regular file inside the
// folder: names with ".", ".." or empty segments, backslashes, NUL bytes or
// escaped slashes are refused, the real path (after symbolic links) must
// stay inside the folder's real path, a folder is served only through its
// index.html (no listings), and special files (FIFOs, devices, sockets) are
// never opened for reading. Serve answers with the content type of the
// extension, Last-Modified, If-Modified-Since / If-Unmodified-Since, and a
// single byte range (Range, If-Range; several ranges get the whole file).
//
// Immutable after Open; any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "httpserver/request.h"
#include "httpserver/response.h"

namespace velmar::httpserver {

inline const base::ErrorKind kErrFileNotFound{"httpserver: file not found"};

struct ResolvedFile {
  std::shared_ptr<OpenFile> file;
  std::string real_path;
  uint64_t size = 0;
  int64_t modified_unix = 0;  // seconds
};

// The content type of a file name's extension ("text/html; charset=utf-8"
// for ".html"); "application/octet-stream" when unknown.
std::string ContentTypeForName(std::string_view name);

class FileServer {
 public:
  // Fails when the folder cannot be resolved or is not a folder.
  static base::Result<std::unique_ptr<FileServer>> Open(const std::string& folder);

  const std::string& Root() const { return root_; }

  // raw_path: the escaped request path, "/" first. kErrFileNotFound for
  // every refusal and for a name that is not there.
  base::Result<ResolvedFile> Lookup(std::string_view raw_path) const;

  // Answers req with the file (GET and HEAD alike).
  void Serve(const Request& req, ResponseWriter& rw, const ResolvedFile& file) const;

 private:
  explicit FileServer(std::string root) : root_(std::move(root)) {}
  base::Result<ResolvedFile> OpenInside(const std::string& candidate, bool allow_folder) const;

  std::string root_;  // real path, no trailing "/"
};

}  // namespace velmar::httpserver
