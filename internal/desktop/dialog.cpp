/*
 * Carries a dialog request to a child process and turns the child's exit status and output into an
 * outcome. DialogRequestJson and ParseDialogRequest are the two ends of the same format, so a
 * change to one needs the other. RunDialogChild returns the raw result, and RunDialogProcess
 * accepts a label only if it matches a requested button.
 */
#include "desktop/dialog.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json.h"
#include "base/process.h"

namespace velmar::desktop {

std::string DialogRequestJson(const DialogSpec& spec) {
  base::OrderedJson j;
  j["message"] = spec.message;
  j["buttons"] = spec.buttons;
  j["default"] = spec.default_button;
  if (spec.cancel_button) {
    j["cancel"] = *spec.cancel_button;
  } else {
    j["cancel"] = nullptr;
  }
  return base::Dump(j);
}

base::Result<DialogSpec> ParseDialogRequest(std::string_view json) {
  base::Json j = VELMAR_TRY_WRAP(base::ParseJson(json), "dialog request");
  auto bad = [](const char* why) { return base::Error::New(std::string("dialog request: ") + why); };
  if (!j.is_object()) return bad("not an object");
  DialogSpec spec;
  auto msg = j.find("message");
  if (msg == j.end() || !msg->is_string()) return bad("message must be a text");
  spec.message = msg->get<std::string>();
  auto buttons = j.find("buttons");
  if (buttons == j.end() || !buttons->is_array() || buttons->empty()) return bad("buttons must be a non-empty list");
  for (const auto& b : *buttons) {
    if (!b.is_string()) return bad("buttons must be texts");
    spec.buttons.push_back(b.get<std::string>());
  }
  // Looks into spec.buttons by reference, so it may be called only after the loop above has filled
  // the list.
  auto known = [&](const std::string& label) {
    return std::find(spec.buttons.begin(), spec.buttons.end(), label) != spec.buttons.end();
  };
  auto def = j.find("default");
  // The type is tested before get, which throws on a value that is not a string.
  if (def == j.end() || !def->is_string() || !known(def->get<std::string>())) {
    return bad("default must be one of the buttons");
  }
  spec.default_button = def->get<std::string>();
  auto cancel = j.find("cancel");
  // Absent and null both leave cancel_button empty.
  if (cancel != j.end() && !cancel->is_null()) {
    if (!cancel->is_string() || !known(cancel->get<std::string>())) return bad("cancel must be one of the buttons");
    spec.cancel_button = cancel->get<std::string>();
  }
  return spec;
}

std::optional<DialogChildOutput> RunDialogChild(const std::string& exe, const DialogSpec& spec) {
  base::ProcessOptions opts;
  opts.argv = {exe, "--dialog"};
  base::RunLimits limits;
  // The request goes through stdin, so the message needs no quoting and does not show in the
  // argument list.
  limits.stdin_data = DialogRequestJson(spec);
  limits.stdout_cap = 64 * 1024;
  limits.stderr_cap = 64 * 1024;
  base::Result<base::ProcessResult> run = base::Run(base::Context::Background(), opts, limits);
  if (!run.ok()) return std::nullopt;
  return DialogChildOutput{run->exit_code, std::move(run->stdout)};
}

DialogOutcome RunDialogProcess(const std::string& exe, const DialogSpec& spec) {
  std::optional<DialogChildOutput> run = RunDialogChild(exe, spec);
  DialogOutcome out;
  // The outcome starts as kFailed, so each early return that leaves it untouched reports a
  // failure.
  if (!run) return out;
  // Checked before the output, so text printed along with exit status 1 is ignored.
  if (run->exit_code == 1) {
    out.result = DialogResult::kCancelled;
    return out;
  }
  const std::string& text = run->out;
  // The final newline marks a complete answer: "a\n" gives the label "a", while a bare "a" counts
  // as failed.
  if (run->exit_code != 0 || text.empty() || text.back() != '\n') return out;
  std::string label = text.substr(0, text.size() - 1);
  if (std::find(spec.buttons.begin(), spec.buttons.end(), label) == spec.buttons.end()) return out;
  out.result = DialogResult::kChosen;
  out.label = std::move(label);
  return out;
}

DialogSpec WorkspaceSwitchDialog(const std::string& running_workspace, const std::string& home) {
  DialogSpec spec;
  spec.message = "다른 작업공간의 벨마르 런타임이 실행 중입니다.\n\n기존: " + running_workspace + "\n현재: " + home +
                 "\n\n기존 런타임을 종료하고 현재 작업공간으로 전환할까요?";
  spec.buttons = {std::string(kCancelLabel), std::string(kSwitchLabel)};
  // cancel_button stays unset, so the request carries null and kCancelLabel is an ordinary button.
  // Callers must treat a chosen kCancelLabel like kCancelled.
  spec.default_button = std::string(kCancelLabel);
  return spec;
}

}  // namespace velmar::desktop
