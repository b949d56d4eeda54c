#include "server/core/http_replies.h"

#include <gtest/gtest.h>

#include "store/database.h"
#include "store/store.h"

namespace velmar::server {
namespace {

// A kind picks the status wherever it sits in the chain of causes; words in
// a text never do.
TEST(StoreErrorStatus, TheKindTablePicksTheStatus) {
  const base::Error not_found = base::Error::Of(store::kErrAgentTaskNotFound);
  const struct {
    const char* name;
    base::Error err;
    int otherwise;
    int want;
  } cases[] = {
      {"not found", not_found, 500, 404},
      {"wrapped not found", base::Error::Wrap("store: get active run task x", not_found), 500, 404},
      {"no rows", base::Error::Wrap("load", base::Error::Of(store::kErrNoRows)), 500, 404},
      {"words only", base::Error::New("driver: relation \"x\" not found"), 500, 500},
      {"outage", base::Error::Of(store::kErrUnreachable, "connection refused"), 404, 503},
      {"outage wrapping a not-found text", base::Error::Wrap("task not found", base::Error::Of(store::kErrUnreachable)),
       404, 503},
      {"bad input", base::Error::Of(store::kErrInvalidInput, "store: x required"), 500, 400},
      {"transition", base::Error::Of(store::kErrInvalidAgentTaskTransition, "no"), 400, 409},
      {"unknown kind keeps the caller's status", base::Error::New("boom"), 400, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(StoreErrorStatus(c.err, c.otherwise), c.want) << c.name;
}

}  // namespace
}  // namespace velmar::server
