/*
 * Checks the dialog request format without starting a child: a spec must survive writing and
 * parsing unchanged, and malformed requests must be refused.
 */
#include "desktop/dialog.h"

#include <gtest/gtest.h>

namespace velmar::desktop {
namespace {

TEST(DialogRequest, RoundTripKeepsTextLiterally) {
  DialogSpec spec;
  // Quotes, backslashes, control characters and markup would each show a missing or doubled
  // escape.
  spec.message = "line \"one\"\n\\back\\slash <b>bold</b> &amp; \t tab";
  spec.buttons = {"취소", "전환", "a_b"};
  spec.default_button = "전환";
  spec.cancel_button = "취소";
  base::Result<DialogSpec> back = ParseDialogRequest(DialogRequestJson(spec));
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(back->message, spec.message);
  EXPECT_EQ(back->buttons, spec.buttons);
  EXPECT_EQ(back->default_button, "전환");
  EXPECT_EQ(back->cancel_button, "취소");
  // With no cancel button the key is still written, as null, and parses back to an empty optional.
  spec.cancel_button.reset();
  EXPECT_EQ(DialogRequestJson(spec).find("\"cancel\":null") != std::string::npos, true);
  EXPECT_FALSE(ParseDialogRequest(DialogRequestJson(spec))->cancel_button);
}

TEST(DialogRequest, RefusedRequests) {
  // Each entry breaks one rule, from text that is not JSON to a cancel label missing from the
  // buttons.
  const char* cases[] = {
      "",
      "[]",
      R"({"buttons":["a"],"default":"a"})",
      R"({"message":1,"buttons":["a"],"default":"a"})",
      R"({"message":"m","buttons":[],"default":"a"})",
      R"({"message":"m","buttons":["a",2],"default":"a"})",
      R"({"message":"m","buttons":["a"],"default":"b"})",
      R"({"message":"m","buttons":["a"]})",
      R"({"message":"m","buttons":["a"],"default":"a","cancel":"z"})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_FALSE(ParseDialogRequest(c).ok());
  }
}

}  // namespace
}  // namespace velmar::desktop
