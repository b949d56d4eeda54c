#include "agents/classes/startup.h"

#include <gtest/gtest.h>

#include "testsupport/testsupport.h"

namespace velmar::classes {
namespace {

// Over what is compiled in: until the shipped texts are all there, start-up
// fails naming them and the registry stays unreadable; once they are, it is
// filled once (built-ins and personas) and a second fill is refused.
TEST(StartupRegistry, FillsTheProcessRegistryOnceOrNamesWhatIsMissing) {
  testsupport::StderrCapture capture;
  base::Error err = RegisterBuiltinsAndPersonas();
  const std::string printed = capture.Take();
  if (err) {
    EXPECT_EQ(err.Message().rfind("classes: ", 0), 0u) << err.Message();
    EXPECT_EQ(printed, "");
    EXPECT_DEATH(ProcessRegistry(), "classes: the class registry was read before start-up filled it");
    return;
  }
  EXPECT_GE(ProcessRegistry().size(), 12u);
  EXPECT_NE(ProcessRegistry().Lookup("ceo"), nullptr);
  EXPECT_EQ(RegisterBuiltinsAndPersonas().Message(), "classes: the class registry is already filled");
}

}  // namespace
}  // namespace velmar::classes
