// The self-update's download, signature check and extraction of a 50 MB
// archive from a loopback release server, against `curl -o`, `minisign -Vm`
// and `tar xzf` of the same file in the same run; and the progress messages
// per second that reach the page's channel.
//
//   build/bench/update_bench   (needs python3, curl, minisign, tar)
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "../ratio_main.h"
#include "base/process.h"
#include "desktop/updater.h"

namespace {

namespace fs = std::filesystem;
using namespace velmar;

// 50u << 20 is 52,428,800 bytes: the payload's size before tar and gzip. The served archive is
// smaller, because the repeated text half shrinks.
constexpr size_t kArchiveBytes = 50u << 20;

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ToBase64(const std::string& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts sodium's closing NUL, which must not end up in the JSON: 3 bytes
  // need 4 characters plus the NUL, so 5 is cut back to 4.
  out.resize(out.size() - 1);
  return out;
}

// One release, served for the whole run.
struct BenchRelease {
  std::string root, addr, pubkey, signature, archive;
  std::unique_ptr<base::Process> server;

  // The order matters: the archive must exist before it is signed, the signature before the
  // manifest, and the manifest's URL needs the port, known only once the server runs. So the
  // routes name manifest.json by path and it is written last.
  BenchRelease() {
    // Only a negative result is a failure; sodium returns 1 when it was already initialised.
    if (sodium_init() < 0) std::abort();
    root = fs::temp_directory_path() / ("velmar-update-bench." + std::to_string(::getpid()));
    fs::create_directories(root + "/tree");
    // Half random, half text: gzip has work on both.
    std::mt19937_64 rng(7);
    std::string data(kArchiveBytes, '\0');
    // Half the payload is 26,214,400 bytes, a multiple of 8, so the last memcpy ends exactly where
    // the text begins.
    for (size_t i = 0; i < data.size() / 2; i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    // The text is 20 characters long with its newline, so i % 20 repeats it without reaching the
    // closing NUL.
    for (size_t i = data.size() / 2; i < data.size(); ++i) data[i] = "velmar update bench\n"[i % 20];
    // The temporary stream closes at the end of the statement, so the file is complete before tar
    // reads it.
    std::ofstream(root + "/tree/payload", std::ios::binary) << data;
    std::ofstream(root + "/tree/velmar-desktop") << "#!/bin/sh\n";
    std::ofstream(root + "/tree/velmar") << "#!/bin/sh\n";
    fs::permissions(root + "/tree/velmar-desktop", fs::perms(0755));
    fs::permissions(root + "/tree/velmar", fs::perms(0755));
    archive = root + "/release.tar.gz";
    // -W makes a key without a password, so signing never waits for a prompt. The && chain turns a
    // failure of any step into a non-zero status, which aborts the run.
    std::string cmd = "cd " + root + " && tar czf " + archive + " -C tree . && minisign -G -W -p pub.key -s sec.key >/dev/null 2>&1 && minisign -S -s sec.key -m " + archive + " -t 'version:9.0.0 file:archive' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) std::abort();
    // The whole text of each minisign file is encoded, comment lines included, not just the key or
    // signature line.
    pubkey = ToBase64(ReadFile(root + "/pub.key"));
    signature = ToBase64(ReadFile(archive + ".minisig"));
    std::string routes = root + "/routes.json";
    std::ofstream(routes) << "{\"/v1/update/latest\": {\"body\": \"{}\"}, \"/archive\": {\"body_file\": \"" + archive +
                                 "\"}, \"/api/update/latest\": {\"body_file\": \"" + root + "/manifest.json\"}}";
    base::ProcessOptions o;
    o.argv = {std::string(VELMAR_SOURCE_ROOT) + "/tests/desktop/release_server.py", routes, root + "/requests.log"};
    o.stdin_mode = base::StdioMode::kNull;
    auto p = base::Process::Spawn(o);
    if (!p.ok()) std::abort();
    server = std::move(*p);
    // The script's first output line is taken as its port, so this read also waits until the
    // server has started.
    base::Result<std::string> port = server->ReadStdoutLine();
    if (!port.ok()) std::abort();
    addr = "127.0.0.1:" + *port;
    std::ofstream(root + "/manifest.json")
        << "{\"version\":\"9.0.0\",\"platforms\":{\"linux-x86_64\":{\"signature\":\"" + signature +
               "\",\"url\":\"http://" + addr + "/archive\"}}}";
  }
  ~BenchRelease() {
    // The server is let go before the directory it serves from is deleted; the error_code keeps
    // remove_all from throwing in a destructor.
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Built on the first call, by whichever benchmark runs first. Both call it before their loop, so
// the setup is not timed.
BenchRelease& Release() {
  static BenchRelease release;
  return release;
}

void FreshInstall(const std::string& root) {
  std::error_code ec;
  fs::remove_all(root + "/install", ec);
  fs::create_directories(root + "/install/app");
  std::ofstream(root + "/install/app/velmar-desktop") << "old";
}

void BM_UpdaterInstall(benchmark::State& state) {
  BenchRelease& r = Release();
  desktop::DaemonRuntime runtime;
  (void)runtime.Set(r.addr, "t");
  desktop::PendingUpdate pending;
  desktop::UpdaterConfig config;
  config.release_base = "http://" + r.addr;
  config.pubkey = r.pubkey;
  config.allow_loopback_http = true;
  config.product_version = "0.1.3";
  // Must stay the directory that FreshInstall recreates, or later iterations would not start from
  // the same old install.
  config.install_dir = r.root + "/install/app";
  double messages = 0, seconds = 0;
  for (auto _ : state) {
    // Resetting the install and fetching the manifest stay untimed; each round fills pending again
    // for InstallUpdate.
    state.PauseTiming();
    FreshInstall(r.root);
    if (!desktop::FetchUpdate(config, runtime, pending, "stable").ok) state.SkipWithError("fetch failed");
    state.ResumeTiming();
    // A clock of its own, because the message rate needs the install's seconds inside the loop: 40
    // messages in 2 s give 20 per second.
    auto start = std::chrono::steady_clock::now();
    size_t sent = 0;
    desktop::NativeOutcome out = desktop::InstallUpdate(
        config, pending, [&sent](const std::string&) { ++sent; }, [](const std::string&) { return base::Error(); });
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    messages += static_cast<double>(sent);
    if (!out.ok) state.SkipWithError(out.text.c_str());
  }
  state.counters["progress_msgs_per_s"] = seconds > 0 ? messages / seconds : 0;
}

void BM_CurlMinisignTar(benchmark::State& state) {
  BenchRelease& r = Release();
  // The download has another name than the signed archive, so -x points to the signature. A failed
  // check stops the chain before tar unpacks anything.
  std::string cmd = "cd " + r.root + " && rm -rf ref && mkdir ref && curl -s -o ref.tar.gz http://" + r.addr +
                    "/archive && minisign -Vm ref.tar.gz -x " + r.archive + ".minisig -p pub.key -q && tar xzf ref.tar.gz -C ref";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("reference failed");
  }
}

// Wall time is used because the reference works in child processes, whose CPU time is not this
// process's. The iteration count and real_time are part of the names paired at the end, so change
// both together.
BENCHMARK(BM_UpdaterInstall)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CurlMinisignTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

VELMAR_BENCH_MAIN({{"BM_UpdaterInstall/iterations:5/real_time", "BM_CurlMinisignTar/iterations:5/real_time"}})
