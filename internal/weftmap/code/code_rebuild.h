// The code branch of a graph rebuild: what the rebuild pipeline calls when
// the scanned folder holds code files.
#pragma once

#include <iosfwd>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "weftmap/cluster.h"

namespace velmar::weftmap {

// The code files extracted (Extract, with scan_root as cache root), then the
// earlier graph's non-code knowledge carried over from <out_dir>/graph.json:
// its nodes whose file_type is not "code", its INFERRED and AMBIGUOUS links
// and the links joining no old code node, and its hyperedges. An earlier
// graph that cannot be read is left out without a message. Fails as Extract
// fails.
base::Result<base::OrderedJson> ExtractCodeRecord(const std::vector<std::string>& code_files,
                                                  const std::string& scan_root, const std::string& out_dir,
                                                  std::ostream* progress = nullptr);

// "Community <id>" for every community: a code graph's community labels.
std::map<int, std::string> CodeCommunityLabels(const CommunityMap& communities);

}  // namespace velmar::weftmap
