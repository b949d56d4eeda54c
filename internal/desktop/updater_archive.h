// Extraction of a verified update archive (gzip + tar only) into a fresh
// folder. The archive is still treated as hostile: only regular files and
// folders, names relative and inside the folder, bounded bytes and entries,
// plain modes. Nothing is written outside the target folder.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmar::desktop {

struct ExtractLimits {
  uint64_t max_bytes = 0;  // the files' bytes together
  size_t max_entries = 20000;
};

// Extracts archive_path into target_dir, which must exist and be empty.
// Errors read "update archive: {reason}"; a failed extraction may leave
// files in target_dir, which the caller removes.
base::Error ExtractUpdateArchive(const std::string& archive_path, const std::string& target_dir,
                                 const ExtractLimits& limits);

// The extracted tree holds top-level regular executables velmar-desktop and velmar.
base::Error CheckUpdateTree(const std::string& dir);

}  // namespace velmar::desktop
