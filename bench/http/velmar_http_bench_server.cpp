// The daemon's HTTP server with /healthz as the daemon serves it (inline, a
// short text), beside go_server.go's. The event streams are measured with
// the daemon's own route (velmar_events_bench_server).
//
//   velmar_http_bench_server ADDR [IO_THREADS]
// (I/O threads as the daemon's by default: httpserver::DefaultIoThreads)
// prints "listening on <addr>" and serves until its standard input closes.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "httpserver/request.h"
#include "httpserver/router.h"
#include "httpserver/server.h"

int main(int argc, char** argv) {
  using namespace velmar::httpserver;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s ADDR [IO_THREADS]\n", argv[0]);
    return 2;
  }
  Router router;
  (void)router.Handle("GET", "/healthz",
                      [](Request&, ResponseWriter& rw) {
                        rw.Header().Set("Content-Type", "text/plain; charset=utf-8");
                        rw.Write("ok\n");
                      },
                      {.dispatch = Dispatch::kInline});
  ServerOptions options;
  options.io_threads = argc > 2 ? std::atoi(argv[2]) : DefaultIoThreads();
  Server server(std::move(router), options);
  auto addr = server.Listen(argv[1]);
  if (!addr.ok()) {
    std::fprintf(stderr, "%s\n", addr.error().Message().c_str());
    return 1;
  }
  std::printf("listening on %s\n", addr->c_str());
  std::fflush(stdout);
  std::thread serve([&] { (void)server.Serve(); });
  std::string line;
  std::getline(std::cin, line);
  server.Close();
  serve.join();
  return 0;
}
