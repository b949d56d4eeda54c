#include "desktop/quit_flow.h"

#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "desktop/attach_or_start.h"

namespace velmar::desktop {

namespace {

enum class QuitChoice { kStay, kGraceful, kForce };

// A dialog that could not start, or ended with a failure status (the cancel
// button, Escape, closing), stays; otherwise its output decides, the forced
// answer first.
QuitChoice ReadQuitChoice(const std::optional<DialogChildOutput>& run) {
  if (!run || run->exit_code != 0) return QuitChoice::kStay;
  const std::string text = base::ToValidUTF8(run->out);
  if (text.find(kQuitForceLabel) != std::string::npos) return QuitChoice::kForce;
  if (text.find(kQuitWaitLabel) != std::string::npos) return QuitChoice::kGraceful;
  return QuitChoice::kStay;
}

void EndApplication(const QuitFlowDeps& deps) {
  deps.flag->Set();
  deps.exit_app();
}

void ForceAndEnd(const QuitFlowDeps& deps, const std::string& addr, const std::string& token) {
  (void)PostDaemonShutdown(addr, token, "force", deps.shutdown_limits);  // whatever the answer
  EndApplication(deps);
}

}  // namespace

DialogSpec QuitDialog(const std::optional<DaemonStatus>& status) {
  const uint32_t running = status ? status->active_runs : 0;
  const uint32_t queued = status ? status->queued_turns : 0;
  DialogSpec spec;
  spec.message = "벨마르를 완전히 종료할까요?\n\n진행 중 실행: " + std::to_string(running) +
                 "개\n대기 중 메시지: " + std::to_string(queued) +
                 "개\n\n기본 종료는 새 작업을 막고 최대 30초 동안 진행 중 실행이 끝나기를 기다립니다.";
  spec.buttons = {std::string(kCancelLabel), std::string(kQuitWaitLabel), std::string(kQuitForceLabel)};
  spec.default_button = std::string(kQuitWaitLabel);
  spec.cancel_button = std::string(kCancelLabel);
  return spec;
}

DialogSpec DrainTimedOutDialog() {
  DialogSpec spec;
  spec.message = "진행 중 실행이 30초 안에 끝나지 않았습니다.\n\n강제로 종료할까요?";
  spec.buttons = {std::string(kCancelLabel), std::string(kQuitForceLabel)};
  spec.default_button = std::string(kCancelLabel);
  return spec;
}

void RunQuitFlow(const QuitFlowDeps& deps, const std::string& addr, const std::string& token) {
  std::optional<DaemonStatus> status = FetchDaemonStatus(addr, token, deps.status_limits);
  switch (ReadQuitChoice(deps.dialog(QuitDialog(status)))) {
    case QuitChoice::kStay:
      return;
    case QuitChoice::kForce:
      ForceAndEnd(deps, addr, token);
      return;
    case QuitChoice::kGraceful:
      break;
  }
  // No answer (also past the request's deadline) and unexpected statuses
  // leave the application running without a word.
  std::optional<uint16_t> answer = PostDaemonShutdown(addr, token, "graceful", deps.shutdown_limits);
  if (!answer) return;
  if (*answer >= 200 && *answer <= 299) {
    EndApplication(deps);
    return;
  }
  if (*answer != 409) return;
  // The daemon's work outlasted the drain and it accepts work again.
  if (ReadQuitChoice(deps.dialog(DrainTimedOutDialog())) == QuitChoice::kForce) ForceAndEnd(deps, addr, token);
}

void SpawnQuitFlow(QuitFlowDeps deps, std::string addr, std::string token) {
  try {
    std::thread([deps = std::move(deps), addr = std::move(addr), token = std::move(token)] {
      RunQuitFlow(deps, addr, token);
    }).detach();
  } catch (const std::system_error& e) {
    std::string line = std::string("velmar-desktop: quit flow: cannot start a thread: ") + e.what() + "\n";
    ssize_t rc = ::write(STDERR_FILENO, line.data(), line.size());
    (void)rc;
    ::_exit(101);
  }
}

}  // namespace velmar::desktop
