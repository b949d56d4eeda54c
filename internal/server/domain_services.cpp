#include "server/domain_services.h"

namespace velmar::server {

knowledge::KnowledgeServices KnowledgeServicesOf(ServerDeps& deps) {
  return {.brain_store = deps.brain_store,
          .workspace = deps.workspace,
          .home_dir = deps.home_dir,
          .weftmap_dir = deps.weftmap_dir,
          .weftmap_bin = deps.weftmap_bin};
}

}  // namespace velmar::server
