// The daemon's front door (NewMux: every route with its policy, so
// GET /v1/events and GET /v1/agents are the daemon's own routes and
// dispatch) over a container with a bus and an agent store holding two
// agents of the size the daemon starts with (about 50 KB of JSON), plus one
// route of the bench's own: POST /bench/publish publishes one event on the
// bus and answers 204 with the time Publish took (X-Publish-Nanos). The
// reference is go_server.go's /v1/events, /v1/agents and /bench/publish.
//
//   velmar_events_bench_server ADDR [IO_THREADS]
// prints "listening on <addr>" and "token <token>", and serves until its
// standard input closes. I/O threads, the connection cap and the streams'
// share as the daemon's (its descriptor limit raised first, as the daemon
// does).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "agents/agent_store.h"
#include "base/context.h"
#include "base/process.h"
#include "events/event_bus.h"
#include "httpserver/request.h"
#include "httpserver/router.h"
#include "httpserver/server.h"
#include "runtime/supervisor.h"
#include "server/core/background_tasks.h"
#include "server/core/daemon_state.h"
#include "server/core/server_deps.h"
#include "server/mux.h"
#include "testsupport/testsupport.h"

int main(int argc, char** argv) {
  namespace server = velmar::server;
  namespace httpserver = velmar::httpserver;
  namespace events = velmar::events;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [IO_THREADS]\n", argv[0]);
    return 2;
  }
  velmar::base::RaiseOpenFileLimit();
  velmar::testsupport::TempDir home;
  server::ServerDeps deps;
  deps.home_dir = home.path();
  deps.workspace = home.Join("ws");
  deps.cfg.workspace = deps.workspace;
  deps.cfg.home_dir = home.path();
  deps.default_tid = "default";
  deps.settings_path = home.path() + "/.velmar/settings.json";
  deps.bus = std::make_shared<events::EventBus>();
  auto agent_store = velmar::agents::NewStore(velmar::agents::AgentsDir(deps.workspace));
  if (!agent_store.ok()) {
    std::fprintf(stderr, "agent store: %s\n", agent_store.error().Message().c_str());
    return 1;
  }
  // Two long-prompted agents, as a fresh workspace has (the CEO and the master).
  for (const char* name : {"CEO", "Master"}) {
    std::string prompt;
    while (prompt.size() < 24 * 1024) prompt += "Plan the work, hand it to the right agent and check the result. ";
    velmar::agents::CreateOptions agent;
    agent.name = name;
    agent.class_id = "executive";
    agent.system_prompt = prompt;
    (void)(*agent_store)->Create(agent);
  }
  deps.agent_store = agent_store->get();
  deps.sup = std::make_shared<velmar::runtime::Supervisor>();
  velmar::base::CancellableContext srv = velmar::base::WithCancel(velmar::base::Context::Background());
  deps.srv_ctx = srv.ctx;
  server::BackgroundTasks tasks(srv.ctx);
  deps.tasks = &tasks;
  auto token = server::EnsureDaemonToken(server::DaemonTokenPath(home.path()));
  auto router = server::NewMux(deps);
  if (!token.ok() || !router.ok()) {
    std::fprintf(stderr, "setup failed\n");
    return 1;
  }
  // A turn-sized event: what the daemon publishes most (a chat delta).
  const std::string payload =
      R"({"agent_id":"agent-7","event":{"type":"text.delta","text":")" + std::string(160, 'x') + R"("}})";
  (void)router->Handle("POST", "/bench/publish", [&](httpserver::Request&, httpserver::ResponseWriter& rw) {
    const auto start = std::chrono::steady_clock::now();
    deps.bus->Publish(events::NewEvent("agent-7", "system", "workflow.chat.delta", events::Payload(payload)));
    const auto took = std::chrono::steady_clock::now() - start;
    rw.Header().Set("X-Publish-Nanos",
                    std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    rw.WriteHeader(204);
  });
  httpserver::ServerOptions options;
  options.io_threads = argc > 2 ? std::atoi(argv[2]) : httpserver::DefaultIoThreads();
  httpserver::Server http(std::move(*router), options);
  auto addr = http.Listen(argv[1]);
  if (!addr.ok()) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %s\ntoken %s\n", addr->c_str(), token->c_str());
  std::fflush(stdout);
  std::thread serve([&] { (void)http.Serve(); });
  std::string line;
  std::getline(std::cin, line);
  http.Close();
  serve.join();
  srv.cancel();
  tasks.Join();
  deps.bus->Close();
  return 0;
}
