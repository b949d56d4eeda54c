// What the control-plane tests share: a fake daemon on 127.0.0.1 and a home
// folder holding a daemon token.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testsupport/fake_model_server.h"
#include "testsupport/testsupport.h"
#include "velmarmcp/config.h"
#include "velmarmcp/control_plane.h"

namespace velmar::velmarmcp {

inline constexpr char kTestToken[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class ControlDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(base::MkdirAll(home_.Join(".velmar/runtime")));
    std::ofstream(home_.Join(".velmar/runtime/daemon.token")) << kTestToken << "\n";
  }

  // A configuration as NormalizeConfig leaves it, pointing at the fake daemon.
  Config DaemonConfig(std::string mode = "danger-full", std::string agent = "ceo-1") const {
    Config c;
    c.api_url = daemon_.URL();
    c.agent_id = std::move(agent);
    c.permission_mode = std::move(mode);
    c.max_dispatch_depth = 1;
    c.dispatch_cooldown = std::chrono::seconds(2);
    c.dispatch_daily_cap = 20;
    return c;
  }

  ControlPlaneOptions Options() const { return ControlPlaneOptions{home_.path(), {}}; }

  // tools/call params with the arguments as given (none when null).
  static std::string CallParams(const std::string& tool, const char* arguments) {
    std::string out = R"({"name":")" + tool + "\"";
    if (arguments != nullptr) out += std::string(R"(,"arguments":)") + arguments;
    return out + "}";
  }

  testsupport::TempDir home_;
  testsupport::FakeModelServer daemon_;
};

}  // namespace velmar::velmarmcp
