// Lexical path handling of the file tools (slash-separated, as on the
// machine the daemon runs on) and the resolution of a tool's path argument.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmar::tools::detail {

// Lexical clean: duplicate and trailing separators, "." and ".." resolved;
// "" becomes ".".
std::string CleanPath(std::string_view path);
// a + "/" + b, cleaned; an empty element is left out.
std::string JoinPath(std::string_view a, std::string_view b);
// target relative to base (both cleaned); fails when one is absolute and the
// other is not, or when base would have to climb out of a "..".
base::Result<std::string> RelPath(std::string_view base, std::string_view target);
// The last element ("." for "", "/" for "/").
std::string BaseName(std::string_view path);
// The text from the last "." of the last element, or "".
std::string Extension(std::string_view path);
// True when a relative path leaves its base: "..", or begins with "../".
bool EscapesBase(std::string_view rel);

// The daemon process's working folder.
base::Result<std::string> WorkingDir();

// The file name a tool works on: absolute paths are cleaned, others joined to
// the working folder; "" gives the "file: path is required" error.
base::Result<std::string> ResolveFilePath(std::string_view path);

// The path with every symbolic link resolved, for paths that need not exist:
// existing components are followed through their links and the missing rest
// is appended lexically (a dangling link resolves to where it points). The
// path must be absolute; a loop or an unreadable link keeps what was resolved.
std::string RealPathLoose(std::string_view absolute_path);

}  // namespace velmar::tools::detail
