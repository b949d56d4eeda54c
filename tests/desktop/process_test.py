#!/usr/bin/python3
"""Process tests of velmar-desktop in an install tree from scripts/desktop-bundle.sh.

process_test.py BUILD_FOLDER [REGEX]   (under xvfb-run -a; the dialog and window cases need
xdotool; REGEX picks the cases by name)

The tree's `velmar` is the scripted fake daemon (fake_daemon.py) unless a case
says otherwise; each case runs in a fresh HOME. With DATABASE_URL set, one more
case runs the real daemon (behind a wrapper adding -provider stub): the shell
starts it, is killed, and a relaunch attaches to it. Prints one line per case
and "N passed, N failed"; exits 1 when any case failed.
"""
import faulthandler
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE = os.path.join(REPO, "tests", "desktop", "fake_daemon.py")
BOUND = 20  # seconds; a hang only

faulthandler.enable()  # a crash in native code names its line

build = os.path.abspath(sys.argv[1])
work = tempfile.mkdtemp(prefix="velmar-desktop-test.")
results = []
cleanups = []


BASE = os.path.join(work, "bundle")
subprocess.run(["bash", os.path.join(REPO, "scripts", "desktop-bundle.sh"), build, BASE], check=True,
               stdout=subprocess.DEVNULL)


def bundle(name, daemon="fake", weftmap=True):
    """A copy of the bundle (hard links: the programs are large) with the chosen daemon."""
    out = os.path.join(work, name)
    subprocess.run(["cp", "-al", BASE, out], check=True)
    os.unlink(os.path.join(out, "velmar"))
    if daemon == "fake":
        shutil.copy(FAKE, os.path.join(out, "velmar"))
        os.chmod(os.path.join(out, "velmar"), 0o755)
    elif daemon == "not runnable":
        with open(os.path.join(out, "velmar"), "w") as f:
            f.write("not a program\n")
        os.chmod(os.path.join(out, "velmar"), 0o644)
    elif daemon == "real":
        os.mkdir(os.path.join(out, "real"))
        shutil.copy(os.path.join(build, "cmd", "velmar", "velmar"), os.path.join(out, "real", "velmar"))
        with open(os.path.join(out, "velmar"), "w") as f:
            f.write('#!/bin/sh\nexec "$(dirname "$0")/real/velmar" "$@" -provider stub -endpoint "%s"\n'
                    % os.path.join(REPO, "cmd", "velmar", "demo", "stub_script.json"))
        os.chmod(os.path.join(out, "velmar"), 0o755)
    if not weftmap:
        os.unlink(os.path.join(out, "velmar-weftmap"))
    return out


def fresh_home(name):
    home = os.path.join(work, "home-" + name)
    os.mkdir(home)
    return home


class Shell:
    """One velmar-desktop process with its stderr in a file."""

    def __init__(self, tree, home, env_extra=None, drop_display=False):
        self.home = home
        self.err_path = os.path.join(work, "stderr-%d-%s" % (len(cleanups), os.path.basename(home)))
        env = dict(os.environ, HOME=home)
        env.update(env_extra or {})
        if drop_display:
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
        self.err = open(self.err_path, "wb")
        self.proc = subprocess.Popen([os.path.join(tree, "velmar-desktop")], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=self.err)
        cleanups.append(self)

    def stderr(self):
        with open(self.err_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def wait_line(self, pattern):
        """Waits for a stderr line matching pattern (or the process's end)."""
        until = time.monotonic() + BOUND
        while time.monotonic() < until:
            m = re.search(pattern, self.stderr(), re.M)
            if m:
                return m
            if self.proc.poll() is not None:
                return re.search(pattern, self.stderr(), re.M)
            time.sleep(0.02)
        return None

    def wait_exit_handlers(self):
        """Waits until the shell catches SIGTERM (it does from the end of its setup on)."""
        until = time.monotonic() + BOUND
        while time.monotonic() < until and self.proc.poll() is None:
            with open("/proc/%d/status" % self.proc.pid) as f:
                caught = [l for l in f if l.startswith("SigCgt:")]
            if caught and int(caught[0].split()[1], 16) & (1 << (signal.SIGTERM - 1)):
                return True
            time.sleep(0.02)
        return False

    def wait(self):
        try:
            return self.proc.wait(BOUND)
        except subprocess.TimeoutExpired:
            return "hung"

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def fake_env(name, scenario=None):
    log = os.path.join(work, "fake-%s.log" % name)
    scenario = dict(scenario or {}, log=log, owner_pid=os.getpid())
    path = os.path.join(work, "fake-%s.json" % name)
    with open(path, "w") as f:
        json.dump(scenario, f)
    cleanups.append(log)
    return {"VELMAR_FAKE_DAEMON": path}, log


def events(log, kind):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [e for e in (json.loads(line) for line in f if line.strip()) if e.get("event") == kind]


def check(name, fn):
    if len(sys.argv) > 2 and not re.search(sys.argv[2], name):
        return
    t0 = time.monotonic()
    first = len(cleanups)
    try:
        problem = fn()
    except Exception as e:  # a broken case is a failed case
        problem = "%s: %s" % (type(e).__name__, e)
    # A shell left running would hold the global shortcut's key grab.
    for c in cleanups[first:]:
        if isinstance(c, (Shell, Bus)):
            c.kill()
    results.append((name, problem))
    took = " (%.1fs)" % (time.monotonic() - t0)
    print(("ok    " if not problem else "FAIL  ") + name + took + ("" if not problem else ": " + problem), flush=True)


def first_launch():
    tree = bundle("tree-first")
    home = fresh_home("first")
    env, log = fake_env("first")
    shell = Shell(tree, home, env)
    m = shell.wait_line(r"^velmar-desktop: daemon ready at (127\.0\.0\.1:80\d\d)$")
    if not m:
        return "no ready line: " + shell.stderr()
    addr = m.group(1)
    start = events(log, "start")
    want = ["-serve", "-addr", addr, "-static-dir", tree + "/resources/_up_/dist", "-workspace", home,
            "-weftmap-bin", tree + "/velmar-weftmap"]
    if len(start) != 1 or start[0]["argv"] != want:
        return "argv %r, want %r" % ([s["argv"] for s in start], want)
    daemon = start[0]["pid"]
    # A second launch ends at once with status 0 and says nothing.
    t0 = time.monotonic()
    second = subprocess.run([tree + "/velmar-desktop"], env=dict(os.environ, HOME=home), capture_output=True,
                            timeout=BOUND)
    if second.returncode != 0 or second.stderr:
        return "second launch: status %d, stderr %r" % (second.returncode, second.stderr)
    if time.monotonic() - t0 > 10:
        return "second launch took %.1fs" % (time.monotonic() - t0)
    if len(events(log, "start")) != 1:
        return "the second launch started a daemon"
    lock = os.path.join(home, ".velmar", ".app.lock")
    fd_dir = "/proc/%d/fd" % daemon
    for fd in os.listdir(fd_dir):
        try:
            if os.readlink(os.path.join(fd_dir, fd)) == lock:
                return "the daemon holds the lock on fd " + fd
        except OSError:
            pass
    if start[0]["sid"] == os.getsid(shell.proc.pid):
        return "the daemon shares the shell's session"
    if start[0]["ppid"] == shell.proc.pid:
        return "the daemon is the shell's child"
    # An exit request with daemon.json present asks first; Escape leaves
    # shell and daemon running.
    if not shell.wait_exit_handlers():
        return "the shell never caught SIGTERM"
    if not shutil.which("xdotool"):
        return None
    main = wait_for(lambda: shell_windows(shell.proc.pid))
    shell.proc.send_signal(signal.SIGTERM)
    dialog = dialog_window(main[0] if main else None)
    if not dialog:
        return "SIGTERM: no quit dialog; status %r" % shell.proc.poll()
    press(dialog, "Escape")
    if not wait_for(lambda: map_state(dialog) != "IsViewable") or shell.proc.poll() is not None:
        return "Escape: shell status %r" % shell.proc.poll()
    os.kill(daemon, 0)  # still there
    if [e for e in events(log, "request") if "shutdown" in e["line"]]:
        return "Escape: a shutdown request was sent"
    return None


def without_weftmap():
    tree = bundle("tree-no-weftmap", weftmap=False)
    home = fresh_home("no-weftmap")
    env, log = fake_env("no-weftmap")
    shell = Shell(tree, home, env)
    m = shell.wait_line(r"^velmar-desktop: daemon ready at (127\.0\.0\.1:80\d\d)$")
    if not m:
        return "no ready line: " + shell.stderr()
    argv = events(log, "start")[0]["argv"]
    shell.kill()  # its window would stand in the dialog cases' way
    if argv != ["-serve", "-addr", m.group(1), "-static-dir", tree + "/resources/_up_/dist", "-workspace", home]:
        return "argv %r" % argv
    return None


def setup_error(tree_name, daemon, want):
    def run():
        tree = bundle(tree_name, daemon=daemon)
        shell = Shell(tree, fresh_home(tree_name))
        status = shell.wait()
        if status != 101:
            return "status %r, stderr %r" % (status, shell.stderr())
        if not re.fullmatch(want, shell.stderr()):
            return "stderr %r" % shell.stderr()
        return None
    return run


def no_display():
    shell = Shell(bundle("tree-no-display"), fresh_home("no-display"), drop_display=True)
    status = shell.wait()
    if status != 101 or not shell.stderr().startswith("velmar-desktop: error while building velmar desktop app: "):
        return "status %r, stderr %r" % (status, shell.stderr())
    return None


def sigterm_without_state():
    tree = bundle("tree-sigterm")
    home = fresh_home("sigterm")
    env, log = fake_env("sigterm")
    shell = Shell(tree, home, env)
    if not shell.wait_line(r"^velmar-desktop: daemon ready at "):
        return "no ready line: " + shell.stderr()
    for e in events(log, "start"):
        os.kill(e["pid"], signal.SIGKILL)
    os.unlink(os.path.join(home, ".velmar", "runtime", "daemon.json"))
    if not shell.wait_exit_handlers():
        return "the shell never caught SIGTERM"
    t0 = time.monotonic()
    shell.proc.send_signal(signal.SIGTERM)
    status = shell.wait()
    if status != 0:
        return "status %r" % status
    if time.monotonic() - t0 > 10:
        return "took %.1fs" % (time.monotonic() - t0)
    return None


def dialog(keys, want_status, want_out):
    def run():
        request = {"message": 'a "quoted" \\ <b>bold</b>', "buttons": ["취소", "전환", "Close"],
                   "default": "전환", "cancel": "Close"}
        proc = subprocess.Popen([build + "/cmd/velmar-desktop/velmar-desktop", "--dialog"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        proc.stdin.write(json.dumps(request).encode())
        proc.stdin.close()
        found = subprocess.run(["xdotool", "search", "--sync", "--name", "벨마르"], capture_output=True, text=True,
                               timeout=BOUND)
        window = found.stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=BOUND)
        subprocess.run(["xdotool", "key"] + keys, capture_output=True, timeout=BOUND)
        try:
            out = proc.stdout.read().decode()
            status = proc.wait(BOUND)
        except subprocess.TimeoutExpired:
            proc.kill()
            return "hung"
        if status != want_status or out != want_out:
            return "status %d, output %r, stderr %r" % (status, out, proc.stderr.read())
        return None
    return run


def real_daemon():
    tree = bundle("tree-real", daemon="real")
    home = fresh_home("real")
    shell = Shell(tree, home)
    m = shell.wait_line(r"^velmar-desktop: daemon ready at (127\.0\.0\.1:80\d\d)$")
    if not m:
        return "no ready line: %s\n--- daemon.log\n%s" % (
            shell.stderr(), open(os.path.join(home, ".velmar", "runtime", "daemon.log")).read())
    addr = m.group(1)
    state = json.load(open(os.path.join(home, ".velmar", "runtime", "daemon.json")))
    cleanups.append(("daemon", addr, state["auth_token_path"]))
    shell.kill()
    again = Shell(tree, home)
    want = r"^velmar-desktop: attached to daemon pid=%d addr=%s$" % (state["pid"], re.escape(addr))
    if not again.wait_line(want):
        return "relaunch: %r" % again.stderr()
    if not shutil.which("xdotool"):
        return None
    # The daemon's own page in the window (web/dist when built): painted
    # once the window's area holds more than a few colours (text, icons).
    windows = wait_for(lambda: shell_windows(again.proc.pid))
    if not windows:
        return "no visible window"
    # The main window is the largest the process shows.
    geo = max((window_geometry(w) for w in windows), key=lambda g: g.get("WIDTH", 0) * g.get("HEIGHT", 0))
    crop = "%dx%d+%d+%d" % (geo["WIDTH"], geo["HEIGHT"], geo["X"], geo["Y"])

    def painted():
        path = screenshot("real-daemon-page.png")
        out = subprocess.run(["convert", path, "-crop", crop, "+repage", "-format", "%k", "info:"],
                             capture_output=True, text=True, timeout=BOUND).stdout.strip()
        return int(out) > 32 if out.isdigit() else False

    if not wait_for(painted, PAGE_BOUND):
        return "the daemon's page never painted in the window (desktop-screenshots/real-daemon-page.png)"
    # Quitting with "30초 대기" (Return) while the daemon is idle: it stops and
    # removes daemon.json, the shell exits 0.
    windows = wait_for(lambda: shell_windows(again.proc.pid), PAGE_BOUND)
    if len(windows) != 1 or not again.wait_exit_handlers():
        return "relaunch: windows %r, stderr %r" % (windows, again.stderr())
    again.proc.send_signal(signal.SIGTERM)
    dialog = dialog_window(windows[0])
    if not dialog:
        return "no quit dialog"
    press(dialog, "Return")
    status = again.wait()
    daemon_file = os.path.join(home, ".velmar", "runtime", "daemon.json")
    gone = wait_for(lambda: not os.path.exists("/proc/%d" % state["pid"]) or
                    open("/proc/%d/stat" % state["pid"]).read().split(") ")[1].startswith("Z"))
    if status != 0 or not gone or os.path.exists(daemon_file):
        return "status %r, daemon gone %r, daemon.json %r" % (status, gone, os.path.exists(daemon_file))
    cleanups.remove(("daemon", addr, state["auth_token_path"]))
    return None


def stop_real_daemon(addr, token_path):
    token = open(token_path).read().strip()
    host, port = addr.rsplit(":", 1)
    body = '{"mode":"force","timeout_seconds":30}'
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(("POST /v1/daemon/shutdown HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n"
                   "Content-Type: application/json\r\nContent-Length: %d\r\nX-Velmar-Local-Token: %s\r\n\r\n%s"
                   % (addr, len(body), token, body)).encode())
        s.recv(4096)


# --- The install tree's script -------------------------------------------------

def bundle_guard():
    """desktop-bundle.sh in a copy of the repository: every OUT that is or holds the build
    folder or the repository is refused with both left whole; --sign binds the release."""
    repo = os.path.join(work, "guard-repo")
    os.makedirs(os.path.join(repo, "scripts"))
    shutil.copy(os.path.join(REPO, "scripts", "desktop-bundle.sh"), os.path.join(repo, "scripts"))
    script = os.path.join(repo, "scripts", "desktop-bundle.sh")
    inside = os.path.join(repo, "build")
    outside = os.path.join(work, "guard-outside", "build")
    for b in (inside, outside):
        for program in ("velmar-desktop", "velmar", "velmar-weftmap"):
            os.makedirs(os.path.join(b, "cmd", program))
            path = os.path.join(b, "cmd", program, program)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n")
            os.chmod(path, 0o755)
        with open(os.path.join(b, "CMakeCache.txt"), "w") as f:
            f.write("VELMAR_PRODUCT_VERSION:STRING=0.2.0\n")
    with open(os.path.join(repo, "README.md"), "w") as f:
        f.write("kept\n")
    os.symlink(repo, os.path.join(work, "guard-link"))
    kept = [os.path.join(repo, "README.md"), os.path.join(inside, "CMakeCache.txt"),
            os.path.join(outside, "CMakeCache.txt")]
    problems = []

    def run(build, out, cwd=work, extra=()):
        return subprocess.run(["bash", script, build, out] + list(extra), cwd=cwd, capture_output=True, text=True,
                              timeout=BOUND)

    refused = [  # (build, out, cwd)
        ("build", inside, work), ("build", repo, work), ("build", repo + "/", work), ("build", work, work),
        ("build", ".", inside), ("build", "..", inside), ("build", "guard-repo/build/../..", work),
        ("build", os.path.join(work, "guard-link"), work), ("build", os.path.join(work, "guard-link", "build"), work),
        (outside, outside, work), (outside, os.path.dirname(outside), work), (outside, repo, work)]
    for build, out, cwd in refused:
        r = run(build, out, cwd)
        if r.returncode != 1 or "desktop-bundle: refusing OUT_FOLDER" not in r.stderr:
            problems.append("OUT %s (cwd %s): status %r, %r" % (out, cwd, r.returncode, r.stderr.strip()))
        missing = [k for k in kept if not os.path.exists(k)]
        if missing:
            return "; ".join(problems + ["OUT %s removed %r" % (out, missing)])
    for out in (os.path.join(repo, "tree"), repo + "-tree", os.path.join(outside, "..", "tree")):
        r = run("build", out)
        if r.returncode != 0 or not os.access(os.path.join(out, "velmar-desktop"), os.X_OK):
            problems.append("OUT %s: status %r, %r" % (out, r.returncode, r.stderr.strip()))

    # The release: archive and signature beside OUT, the trusted comment
    # naming the build's version and the archive's file name.
    keys = os.path.join(work, "guard-keys")
    os.mkdir(keys)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(keys, "pub"), "-s", os.path.join(keys, "sec")],
                   check=True, capture_output=True, timeout=BOUND)
    out = os.path.join(work, "guard-release", "tree")
    r = run("build", out, extra=("--sign", os.path.join(keys, "sec")))
    name = "velmar-desktop-0.2.0-linux-x86_64.tar.gz"
    archive = os.path.join(work, "guard-release", name)
    if r.returncode != 0 or not os.path.exists(archive + ".minisig"):
        return "; ".join(problems + ["--sign: status %r, %r" % (r.returncode, r.stderr.strip())])
    verified = subprocess.run(["minisign", "-V", "-p", os.path.join(keys, "pub"), "-m", archive], capture_output=True,
                              text=True, timeout=BOUND)
    comment = re.search(r"^Trusted comment: (.*)$", verified.stdout, re.M)
    if verified.returncode != 0 or not comment or \
            not re.fullmatch(r"timestamp:\d+ version:0\.2\.0 file:" + re.escape(name), comment.group(1)):
        problems.append("signature: %r %r" % (verified.returncode, verified.stdout))
    with open(archive + ".minisig", "rb") as f:
        printed = "desktop-bundle: signature " + __import__("base64").b64encode(f.read()).decode()
    if printed not in r.stdout.splitlines():
        problems.append("the feed's signature text is not printed: %r" % r.stdout)
    listed = subprocess.run(["tar", "-tzf", archive], capture_output=True, text=True, timeout=BOUND).stdout.split()
    if "./velmar-desktop" not in listed or "./resources/_up_/dist/index.html" not in listed:
        problems.append("archive entries %r" % listed)
    return "; ".join(problems) or None


# --- The main window: the daemon's page in WebKit, token, policy, bridge -----

PAGE_BOUND = 90  # seconds; a hang only (a sanitizer build starts WebKit slowly)

TOP_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>page</title></head>
<body style="margin:0;background:#00ff00">
<a id="blank" target="_blank" href="http://localhost:{{PORT2}}/blank"
   style="position:absolute;left:0;top:0;width:200px;height:100px;background:#0000ff"></a>
<button id="open" onclick="window.open('https://example.invalid/')"
   style="position:absolute;left:0;top:120px;width:200px;height:100px"></button>
<a id="same" href="http://localhost:{{PORT2}}/clicked"
   style="position:absolute;left:0;top:240px;width:200px;height:100px;background:#ff0000"></a>
<a id="file" href="file:///etc/passwd"></a><a id="js" href="javascript:void(0)"></a><a id="foo" href="foo:bar"></a>
<script>
function report(name, value) { return fetch("/report", {method: "POST", body: JSON.stringify({name: name, value: value})}); }
function settle(p) { return p.then(function (r) { return ["ok", r]; }, function (e) { return ["err", String(e)]; }); }
var framesDone = 0;
// The frame of the second port is never loaded (it goes to xdg-open): one frame reports.
window.addEventListener("message", function (e) { if (e.data === "frame-done" && ++framesDone === 1) afterFrames(); });
async function main() {
  await report("present", window.__VELMAR_DAEMON_TOKEN_PRESENT__);
  await report("plain-status", (await fetch("/v1/echo?case=plain")).status);
  await fetch("/v1/echo?case=own", {headers: {"x-velmar-local-token": "other"}});
  await fetch(new Request("/v1/echo?case=request", {headers: {"X-Extra": "kept"}}));
  await settle(fetch("http://localhost:{{PORT2}}/v1/echo?case=port2-localhost"));
  await settle(fetch("http://127.0.0.1:{{PORT2}}/v1/echo?case=port2-ip"));
  new EventSource("/events?case=eventsource");
  new Image().src = "/v1/echo?case=img";
  for (var src of ["/frame", "http://localhost:{{PORT2}}/frame"]) {
    var f = document.createElement("iframe"); f.src = src; document.body.appendChild(f);
  }
}
async function afterFrames() {
  var n = window.__VELMAR_NATIVE__;
  await report("fetch-update", await settle(n.invoke("velmar_fetch_update", {channel: "stable"})));
  await report("shell-execute", await settle(n.invoke("velmar_shell_execute", {program: "id"})));
  await report("not-object", await settle(n.invoke("velmar_fetch_update", [1])));
  await hostileCalls(n);
  for (var id of ["file", "js", "foo"]) document.getElementById(id).click();
  setInterval(function () { report("alive", location.href); }, 200);
  // Each way out of the origin once the one before it reached xdg-open.
  var leave = [
    function () { location.href = "http://localhost:{{PORT2}}/"; },
    function () { location.href = "/redirect"; },
    function () {
      var m = document.createElement("meta");
      m.httpEquiv = "refresh";
      m.content = "0;url=http://localhost:{{PORT2}}/refreshed";
      document.head.appendChild(m);
    }];
  // A stopped navigation may cancel a fetch in flight: a failed poll is polled again.
  var opened = function () { return fetch("/opened-count").then(function (r) { return r.text(); }).then(Number, function () { return 0; }); };
  var until = async function (n) { while (await opened() < n) await new Promise(function (r) { setTimeout(r, 50); }); };
  await until(1);  // the second port's frame
  for (var step = 0; step < leave.length; step++) {
    leave[step]();
    await until(step + 2);
  }
  await report("ready", true);
}
// What a hostile page on the origin may send: forged channel objects, huge
// arguments, relay messages that bypass the API, and calls in a loop.
async function hostileCalls(n) {
  await report("forged-channels", await Promise.all([{__velmarChannel: 999}, {__velmarChannel: "x"}, 5, {__velmarChannel: {}}]
    .map(function (c) { return settle(n.invoke("velmar_fetch_update", {channel: "stable", onEvent: c})); })));
  await report("huge", await settle(n.invoke("velmar_fetch_update", {pad: "x".repeat(70000)})));
  for (var d of ["0\\nvelmar_fetch_update\\n{}", "-3\\nvelmar_fetch_update\\n{}", "x\\nvelmar_fetch_update\\n{}",
                 "99999999999999999999\\nvelmar_fetch_update\\n{}", "7", 42, null]) {
    window.dispatchEvent(new CustomEvent("velmar-native-call", {detail: d}));
  }
  window.dispatchEvent(new CustomEvent("velmar-native-message", {detail: JSON.stringify({channel: 1, message: "forged"})}));
  window.dispatchEvent(new CustomEvent("velmar-native-reply", {detail: JSON.stringify({id: 424242, result: 1})}));
  var calls = [];
  for (var i = 0; i < 300; i++) {
    var command = ["velmar_fetch_update", "velmar_shell_spawn", "velmar_install_update"][i % 3];
    calls.push(settle(n.invoke(command, i % 3 === 2 ? {pad: "y".repeat(60000)} : {})));
  }
  var counts = {};
  (await Promise.all(calls)).forEach(function (a) { counts[a.join(":")] = (counts[a.join(":")] || 0) + 1; });
  await report("loop", counts);
}
main();
</script></body></html>
"""

FRAME_PAGE = """<!doctype html><html><body><script>
var seen = {native: typeof window.__VELMAR_NATIVE__, present: String(window.__VELMAR_DAEMON_TOKEN_PRESENT__),
            origin: location.origin};
// A hand-made relay message, as a hostile frame would send it.
window.dispatchEvent(new CustomEvent("velmar-native-call", {detail: "99\\nvelmar_fetch_update\\n{\\"channel\\":\\"stable\\"}"}));
fetch("/v1/echo?case=frame-" + location.port).catch(function () {}).then(function () {
  return fetch("/report", {method: "POST", body: JSON.stringify({name: "frame", value: seen})});
}).then(function () { parent.postMessage("frame-done", "*"); });
</script></body></html>
"""

EMPTY_TOKEN_PAGE = """<!doctype html><html><body><script>
fetch("/v1/echo?case=empty").then(function (r) {
  return fetch("/report", {method: "POST", body: JSON.stringify({name: "empty", value: [window.__VELMAR_DAEMON_TOKEN_PRESENT__, r.status]})});
});
</script></body></html>
"""


def fake_xdg_open(name):
    folder = os.path.join(work, "bin-" + name)
    os.mkdir(folder)
    log = os.path.join(work, "xdg-open-%s.log" % name)
    with open(os.path.join(folder, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$1" >> "%s"\n' % log)
    os.chmod(os.path.join(folder, "xdg-open"), 0o755)
    return {"PATH": folder + ":" + os.environ.get("PATH", "")}, log


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines()


def wait_for(fn, bound=BOUND):
    until = time.monotonic() + bound
    while time.monotonic() < until:
        v = fn()
        if v:
            return v
        time.sleep(0.05)
    return fn()


def daemon_trace(log):
    """The fake daemon's events in short, with their times since its start: what a failed case saw."""
    out, t0 = [], None
    if not os.path.exists(log):
        return out
    with open(log) as f:
        for e in (json.loads(line) for line in f if line.strip()):
            t0 = e.get("t", 0) if t0 is None else t0
            what = e.get("line") or e.get("name") or ""
            out.append("%.1f %s %s%s" % (e.get("t", 0) - t0, e["event"], what,
                                         " %r" % (e["value"],) if "value" in e else ""))
    return out


def reports(log, name, port=None):
    return [e["value"] for e in events(log, "report") if e["name"] == name and (port is None or e["port"] == port)]


def echo_headers(log, case):
    """The headers of each logged request whose target carries case=<case>."""
    return [e["headers"] for e in events(log, "request") if re.search(r"[?&]case=%s(&| )" % re.escape(case), e["line"])]


def shell_windows(pid):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid), "--name", "."],
                           capture_output=True, text=True, timeout=BOUND)
    # xdotool also lists windows that carry no pid at all (the tray host's bar).
    return [w for w in found.stdout.split() if window_pid(w) == pid]


def window_pid(window):
    out = subprocess.run(["xprop", "-id", window, "_NET_WM_PID"], capture_output=True, text=True, timeout=BOUND).stdout
    m = re.search(r"= (\d+)", out)
    return int(m.group(1)) if m else None


def window_geometry(window):
    out = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window], capture_output=True, text=True,
                         timeout=BOUND).stdout
    return {k: int(v) for k, v in (line.split("=", 1) for line in out.split()) if v.isdigit()}


def map_state(window):
    out = subprocess.run(["xwininfo", "-id", window], capture_output=True, text=True, timeout=BOUND).stdout
    m = re.search(r"Map State: (\w+)", out)
    return m.group(1) if m else "gone"


class X11:
    """The few Xlib calls the cases make, declared once (every signature, so no
    pointer is cut to an int) with an error handler that records rather than
    ends the process. The test is single-threaded: no XInitThreads."""

    def __init__(self):
        import ctypes
        c = ctypes
        x = c.CDLL("libX11.so.6")

        class ClientMessage(c.Structure):
            _fields_ = [("type", c.c_int), ("serial", c.c_ulong), ("send_event", c.c_int),
                        ("display", c.c_void_p), ("window", c.c_ulong), ("message_type", c.c_ulong),
                        ("format", c.c_int), ("data", c.c_long * 5)]

        class Event(c.Union):
            _fields_ = [("xclient", ClientMessage), ("pad", c.c_long * 24)]

        class ErrorEvent(c.Structure):
            _fields_ = [("type", c.c_int), ("display", c.c_void_p), ("resourceid", c.c_ulong),
                        ("serial", c.c_ulong), ("error_code", c.c_ubyte), ("request_code", c.c_ubyte),
                        ("minor_code", c.c_ubyte)]

        for name, res, args in (
                ("XOpenDisplay", c.c_void_p, [c.c_char_p]),
                ("XCloseDisplay", c.c_int, [c.c_void_p]),
                ("XDefaultRootWindow", c.c_ulong, [c.c_void_p]),
                ("XKeysymToKeycode", c.c_ubyte, [c.c_void_p, c.c_ulong]),
                ("XGrabKey", c.c_int, [c.c_void_p, c.c_int, c.c_uint, c.c_ulong, c.c_int, c.c_int, c.c_int]),
                ("XInternAtom", c.c_ulong, [c.c_void_p, c.c_char_p, c.c_int]),
                ("XSendEvent", c.c_int, [c.c_void_p, c.c_ulong, c.c_int, c.c_long, c.POINTER(Event)]),
                ("XSync", c.c_int, [c.c_void_p, c.c_int]),
                ("XFlush", c.c_int, [c.c_void_p])):
            f = getattr(x, name)
            f.restype, f.argtypes = res, args
        handler_type = c.CFUNCTYPE(c.c_int, c.c_void_p, c.POINTER(ErrorEvent))
        x.XSetErrorHandler.restype = c.c_void_p
        x.XSetErrorHandler.argtypes = [handler_type]
        self.errors = []

        def on_error(display, event):
            self.errors.append((event.contents.error_code, event.contents.request_code))
            return 0

        # Held for the process's life: Xlib calls it from any later request.
        self.handler = handler_type(on_error)
        x.XSetErrorHandler(self.handler)
        self.x, self.Event = x, Event

    def open(self):
        """A new connection to $DISPLAY; raises (never hands on NULL) when none comes within BOUND."""
        until = time.monotonic() + BOUND
        while True:
            display = self.x.XOpenDisplay(None)
            if display:
                return display
            if time.monotonic() > until:
                raise RuntimeError("XOpenDisplay(%r) failed for %ds" % (os.environ.get("DISPLAY"), BOUND))
            time.sleep(0.1)


_x11 = []


def x11():
    if not _x11:
        _x11.append(X11())
        # Xvfb resets (and for a moment refuses clients) whenever its last
        # client leaves, as between two cases; one connection held for the
        # whole run keeps it from doing so.
        _x11.append(_x11[0].open())
    return _x11[0]


def send_wm_delete(window):
    """What a window manager's close button sends: WM_PROTOCOLS / WM_DELETE_WINDOW."""
    import ctypes
    xl = x11()
    x = xl.x
    display = xl.open()
    try:
        ev = xl.Event()
        ev.xclient.type = 33  # ClientMessage
        ev.xclient.window = int(window)
        ev.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        ev.xclient.format = 32
        ev.xclient.data[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        before = len(xl.errors)
        x.XSendEvent(display, int(window), 0, 0, ctypes.byref(ev))
        x.XSync(display, 0)
        if len(xl.errors) > before:
            raise RuntimeError("XSendEvent to %s: X errors %r" % (window, xl.errors[before:]))
    finally:
        x.XCloseDisplay(display)


def screenshot(name):
    folder = os.path.join(build, "desktop-screenshots")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    subprocess.run(["import", "-window", "root", path], check=True, timeout=BOUND)
    return path


def pixel(path, x, y):
    return subprocess.run(["convert", path, "-format", "%%[pixel:p{%d,%d}]" % (x, y), "info:"], capture_output=True,
                          text=True, timeout=BOUND).stdout.strip()


def main_window():
    """The table of the window's cases, in one launch; each problem is one line."""
    tree = bundle("tree-window")
    home = fresh_home("window")
    path_env, opened = fake_xdg_open("window")
    env, log = fake_env("window", {"pages": {"/": TOP_PAGE, "/frame": FRAME_PAGE, "/blank": "blank",
                                             "/redirected": "redirected", "/refreshed": "refreshed"},
                                   "redirects": {"/redirect": "http://localhost:{{PORT2}}/redirected"},
                                   "opened_log": opened})
    env.update(path_env)
    shell = Shell(tree, home, env)
    m = shell.wait_line(r"^velmar-desktop: daemon ready at 127\.0\.0\.1:(80\d\d)$")
    if not m:
        return "no ready line: " + shell.stderr()
    port = int(m.group(1))
    port2 = events(log, "listening2")[0]["port"]
    token = open(os.path.join(home, ".velmar", "runtime", "daemon.token")).read().strip()
    if not wait_for(lambda: reports(log, "ready"), PAGE_BOUND):
        return "the page never got ready; reports %r; stderr %r" % (events(log, "report"), shell.stderr())
    problems = []

    def want(case, ok, detail):
        if not ok:
            problems.append("%s: %s" % (case, detail))

    def token_of(case):
        return [h.get("x-velmar-local-token") for h in echo_headers(log, case)]

    want("fetch('/v1/echo')", token_of("plain") == [token] and reports(log, "plain-status") == [200]
         and reports(log, "present") == [True], "%r %r" % (token_of("plain"), reports(log, "present")))
    want("own header", token_of("own") == ["other"], token_of("own"))
    request = echo_headers(log, "request")
    want("Request with its own header", len(request) == 1 and request[0].get("x-extra") == "kept"
         and request[0].get("x-velmar-local-token") == token, request)
    for case in ("port2-localhost", "port2-ip"):
        want("fetch to the second port (%s)" % case, token_of(case) == [None], token_of(case))
    for case in ("frame-%d" % port, "eventsource", "img"):  # an EventSource reconnects
        want("no header (%s)" % case, token_of(case) and set(token_of(case)) == {None}, token_of(case))
    frames = reports(log, "frame")
    want("frames: no bridge, no token; none of another origin", [f["origin"] for f in frames] ==
         ["http://127.0.0.1:%d" % port]
         and all(f["native"] == "undefined" and f["present"] == "undefined" for f in frames), frames)
    want("invoke velmar_fetch_update", reports(log, "fetch-update") == [["err", "updater_unconfigured"]],
         reports(log, "fetch-update"))
    want("invoke velmar_shell_execute", reports(log, "shell-execute") == [["err", "command_not_allowed"]],
         reports(log, "shell-execute"))
    want("arguments not an object", reports(log, "not-object") == [["err", "invalid_arguments"]],
         reports(log, "not-object"))
    want("forged channel objects: each call answered", reports(log, "forged-channels") ==
         [[["err", "updater_unconfigured"]] * 4], reports(log, "forged-channels"))
    want("arguments over 64 KiB", reports(log, "huge") == [["err", "invalid_arguments"]], reports(log, "huge"))
    want("300 calls in a loop, each answered", reports(log, "loop") ==
         [{"err:updater_unconfigured": 100, "err:no_pending_update": 100, "err:command_not_allowed": 100}],
         reports(log, "loop"))
    ran = re.findall(r"^velmar-desktop: native command (\S+)$", shell.stderr(), re.M)
    want("commands run (relay messages of frames and bypassing the API reach none)",
         sorted(set(ran)) == ["velmar_fetch_update", "velmar_install_update"]
         and ran.count("velmar_fetch_update") == 1 + 4 + 100 and ran.count("velmar_install_update") == 100,
         "%d fetch, %d install" % (ran.count("velmar_fetch_update"), ran.count("velmar_install_update")))

    # Clicks (window.open and target=_blank need a user gesture).
    windows = shell_windows(shell.proc.pid)
    if len(windows) != 1:
        return "; ".join(problems + ["visible windows %r" % windows])
    window = windows[0]
    geo = window_geometry(window)
    centre = (geo["X"] + geo["WIDTH"] // 2, geo["Y"] + geo["HEIGHT"] // 2)
    colour = wait_for(lambda: (lambda c: c if c == "srgb(0,255,0)" else None)(
        pixel(screenshot("fake-page.png"), *centre)), PAGE_BOUND) or pixel(screenshot("fake-page.png"), *centre)
    want("screenshot of the page", colour == "srgb(0,255,0)", "%s at the window's centre %r" % (colour, geo))
    for x, y in ((100, 50), (100, 170), (100, 290)):
        subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                       capture_output=True, timeout=BOUND)
    left = ["http://localhost:%d/%s" % (port2, p) for p in ("frame", "", "redirected", "refreshed")]
    want("a frame, location.href, a redirect and a meta refresh leave for xdg-open", read_lines(opened)[:4] == left,
         read_lines(opened))
    external = sorted(left + ["http://localhost:%d/%s" % (port2, p) for p in ("blank", "clicked")]
                      + ["https://example.invalid/"])
    wait_for(lambda: sorted(set(read_lines(opened))) == external)
    want("links leave for xdg-open", sorted(read_lines(opened)) == external, read_lines(opened))
    # Decided at the request: the other origin was asked for nothing but the page's own fetches.
    asked = [e["line"] for e in events(log, "request") if e["port"] == port2 and "case=port2-" not in e["line"]]
    want("nothing of another origin fetched in the window", asked == [], asked)
    alive = len(reports(log, "alive", port))
    want("main frame stays", wait_for(lambda: len(reports(log, "alive", port)) > alive + 1)
         and set(reports(log, "alive", port)) == {"http://127.0.0.1:%d/" % port}
         and not reports(log, "present", port2),
         "%r; requests on the second port %r" % (reports(log, "alive")[-3:],
                                                 [e["line"] for e in events(log, "request") if e["port"] == port2]))
    want("no second window", shell_windows(shell.proc.pid) == [window], shell_windows(shell.proc.pid))

    # Closing hides the window; the shell, the daemon and the page stay.
    if shell.proc.poll() is not None or window not in shell_windows(shell.proc.pid):
        return "; ".join(problems + ["the window is gone: status %r, stderr %r" % (shell.proc.poll(), shell.stderr())])
    send_wm_delete(window)
    want("close unmaps", wait_for(lambda: map_state(window) == "IsUnMapped"), map_state(window))
    alive = len(reports(log, "alive", port))
    wait_for(lambda: len(reports(log, "alive", port)) > alive + 1)
    daemon = events(log, "start")[0]["pid"]
    want("close: shell and daemon alive, no exit request", shell.proc.poll() is None and os.path.exists(
        "/proc/%d" % daemon) and not any("/v1/daemon/shutdown" in e["line"] for e in events(log, "request")),
        "shell %r" % shell.proc.poll())
    return "; ".join(problems) or None


IPV6_PAGE = """<!doctype html><html><body><script>
async function main() {
  var r = await fetch("/v1/echo?case=ipv6");
  var n = window.__VELMAR_NATIVE__;
  var call = n ? await n.invoke("velmar_fetch_update", {channel: "stable"}).then(function (v) { return ["ok", v]; },
                                                                           function (e) { return ["err", String(e)]; })
               : "no bridge";
  await fetch("/report", {method: "POST", body: JSON.stringify({name: "ipv6",
    value: [window.__VELMAR_DAEMON_TOKEN_PRESENT__, r.status, location.origin, call]})});
}
main();
</script></body></html>
"""


def ipv6_daemon():
    """A daemon on [::1]: the page loads with the token, the bridge refuses every command."""
    tree = bundle("tree-ipv6")
    home = fresh_home("ipv6")
    env, log = fake_env("ipv6", {"pages": {"/": IPV6_PAGE}})
    daemon = subprocess.Popen([os.path.join(tree, "velmar"), "-serve", "-addr", "[::1]:0", "-workspace", home],
                              env=dict(os.environ, HOME=home, **env), stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: events(log, "ready") or daemon.poll() is not None) or not events(log, "ready"):
        return "the fake daemon did not listen on [::1]: %r" % events(log, "bind_failed")
    addr = events(log, "ready")[0]["addr"]
    shell = Shell(tree, home, env)
    if not shell.wait_line(r"^velmar-desktop: attached to daemon pid=\d+ addr=%s$" % re.escape(addr)):
        return "no attach line: %r" % shell.stderr()
    if not wait_for(lambda: reports(log, "ipv6"), PAGE_BOUND):
        return "no report: %r" % shell.stderr()
    token = open(os.path.join(home, ".velmar", "runtime", "daemon.token")).read().strip()
    got = reports(log, "ipv6")
    sent = [h.get("x-velmar-local-token") for h in echo_headers(log, "ipv6")]
    if got != [[True, 200, "http://" + addr, ["err", "command_not_allowed"]]] or sent != [token]:
        return "reports %r, tokens sent %r" % (got, sent)
    if "native command" in shell.stderr():
        return "a command ran: %r" % shell.stderr()
    return None


def empty_token():
    tree = bundle("tree-empty-token")
    env, log = fake_env("empty-token", {"pages": {"/": EMPTY_TOKEN_PAGE}, "empty_token": True})
    shell = Shell(tree, fresh_home("empty-token"), env)
    if not wait_for(lambda: reports(log, "empty"), PAGE_BOUND):
        return "no report: %r" % shell.stderr()
    headers = echo_headers(log, "empty")
    if reports(log, "empty") != [[False, 401]] or [h.get("x-velmar-local-token") for h in headers] != [None]:
        return "reports %r, headers %r" % (reports(log, "empty"), headers)
    return None


# --- Tray, shortcut and quit flow ---------------------------------------------

SNI = os.path.join(REPO, "tests", "desktop", "sni_watcher.py")

NAV_PAGE = """<!doctype html><html><head><meta charset="utf-8"></head><body><script>
function report(name, value) { return fetch("/report", {method: "POST", body: JSON.stringify({name: name, value: value})}); }
report("load", location.pathname);
window.addEventListener("popstate", function () { report("path", location.pathname); });
</script></body></html>
"""


# The menu's items as a host shows them, separators left out.
TRAY_ITEMS = ["시작", "메인화면 열기", "설정", "종료"]


class Bus:
    """A private session bus, and when asked Debian's tray host on it: the watcher
    (status-notifier-watcher) and a host's bar along the top of the screen
    (gtk-sni-tray-standalone), which draws the items and pops up their menus."""

    def __init__(self, name, host):
        self.proc = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.address = self.proc.stdout.readline().strip()
        # No accessibility bus: it would outlive the case.
        self.env = {"DBUS_SESSION_BUS_ADDRESS": self.address, "NO_AT_BRIDGE": "1"}
        self.hosts = []
        self.log = os.path.join(work, "tray-host-%s.log" % name)
        cleanups.append(self)
        if host:
            with open(self.log, "ab") as out:
                self.hosts.append(subprocess.Popen(["status-notifier-watcher"], env=dict(os.environ, **self.env),
                                                   stdin=subprocess.DEVNULL, stdout=out, stderr=out))
                if not wait_for(lambda: self.state() is not None):
                    raise RuntimeError("status-notifier-watcher never took its name: %s" % self.host_log())
                self.hosts.append(subprocess.Popen(["gtk-sni-tray-standalone", "--top"],
                                                   env=dict(os.environ, **self.env), stdin=subprocess.DEVNULL,
                                                   stdout=out, stderr=out))
            if not wait_for(lambda: (self.state() or {}).get("host")) or not wait_for(self.bar):
                raise RuntimeError("the tray host never registered or showed its bar: %s" % self.host_log())

    def host_log(self):
        return "\n".join(read_lines(self.log)[-10:])

    def sni(self, *args):
        return subprocess.run([SNI] + list(args), env=dict(os.environ, **self.env), capture_output=True, text=True,
                              timeout=BOUND)

    def state(self):
        """What the watcher holds ({"host", "items"}); None while there is no watcher."""
        out = self.sni("state")
        return json.loads(out.stdout) if out.returncode == 0 else None

    def item(self):
        items = wait_for(lambda: (self.state() or {}).get("items"))
        return items[0] if items else None

    def menu(self, item, *args):
        """The item's menu or properties read over D-Bus, as a host reads them."""
        out = self.sni(*(list(args[:1]) + [item] + list(args[1:])))
        if out.returncode != 0:
            raise RuntimeError("sni_watcher.py %s: %s" % (args[0], out.stderr))
        return json.loads(out.stdout)

    def host_windows(self):
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "gtk-sni-tray-standalone"],
                               capture_output=True, text=True, timeout=BOUND).stdout.split()
        return [(w, window_geometry(w)) for w in found]

    def bar(self):
        bars = [w for w in self.host_windows() if w[1].get("Y") == 0 and w[1].get("WIDTH", 0) > 100]
        return bars[0] if bars else None

    def open_menu(self):
        """Clicks the item's icon on the bar with the menu button; the menu window it pops up, or None."""
        bar, geo = self.bar()
        subprocess.run(["xdotool", "mousemove", str(geo["X"] + 12), str(geo["Y"] + geo["HEIGHT"] // 2), "click", "3"],
                       capture_output=True, timeout=BOUND)
        menus = wait_for(lambda: [w for w, _ in self.host_windows() if w != bar])
        return menus[0] if menus else None

    def pick(self, label):
        """Opens the menu on the host and picks the item by keyboard, as a user would; the menu
        window is closed again when it returns."""
        menu = self.open_menu()
        if not menu:
            raise RuntimeError("the host popped up no menu: %s" % self.host_log())
        for _ in range(TRAY_ITEMS.index(label) + 1):
            subprocess.run(["xdotool", "key", "Down"], capture_output=True, timeout=BOUND)
        subprocess.run(["xdotool", "key", "Return"], capture_output=True, timeout=BOUND)
        if not wait_for(lambda: map_state(menu) != "IsViewable"):
            raise RuntimeError("the host's menu stayed open after Return")

    def kill(self):
        for p in self.hosts[::-1] + [self.proc]:
            if p and p.poll() is None:
                p.kill()
                p.wait()


class KeyGrab:
    """Another X client holding Shift+Super+Space, so the shell's grab fails."""

    def __init__(self):
        xl = x11()
        self.x = x = xl.x
        # A shell of the case before may hold the key until the server has
        # seen it go: grab again until the grab holds, within BOUND.
        until = time.monotonic() + BOUND
        while True:
            self.display = xl.open()
            space = x.XKeysymToKeycode(self.display, 0x20)
            root = x.XDefaultRootWindow(self.display)
            before = len(xl.errors)
            for lock in (0, 2, 16, 18):  # none, Caps Lock, Num Lock, both
                x.XGrabKey(self.display, space, 1 | 64 | lock, root, 1, 1, 1)
            x.XSync(self.display, 0)
            errors = xl.errors[before:]
            if not errors:
                return
            self.release()
            if time.monotonic() > until:
                raise RuntimeError("XGrabKey Shift+Super+Space: X errors %r for %ds" % (errors, BOUND))
            time.sleep(0.1)

    def release(self):
        if self.display:
            self.x.XCloseDisplay(self.display)
            self.display = None


def windows_named(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True,
                           timeout=BOUND)
    return found.stdout.split()


def dialog_window(main):
    """The quit dialog: a visible window titled with the product name, not the main window."""
    found = wait_for(lambda: [w for w in windows_named("벨마르") if w != main])
    return found[0] if found else None


def press(window, key):
    subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=BOUND)
    subprocess.run(["xdotool", "key", key], capture_output=True, timeout=BOUND)


def shutdown_bodies(log):
    return [e["body"] for e in events(log, "request") if e["line"].startswith("POST /v1/daemon/shutdown ")]


GRACEFUL = '{"mode":"graceful","timeout_seconds":30}'


def tray_shell(name, host, scenario=None, grab=False):
    """A shell on a private bus, its main window loaded and shown; (shell, bus, log, window) or a problem."""
    bus = Bus(name, host)
    env, log = fake_env(name, dict(scenario or {}, pages={"/": NAV_PAGE}))
    env.update(bus.env)
    grabbed = KeyGrab() if grab else None
    shell = Shell(bundle("tree-" + name), fresh_home(name), env)
    try:
        if not wait_for(lambda: reports(log, "load") or shell.proc.poll() is not None, PAGE_BOUND) \
                or not reports(log, "load"):
            return "the page never loaded: shell status %r, daemon log %r, stderr %r" % (
                shell.proc.poll(), daemon_trace(log), shell.stderr())
        windows = wait_for(lambda: shell_windows(shell.proc.pid))
        if len(windows) != 1:
            return "visible windows %r" % windows
    finally:
        if grabbed:
            grabbed.release()
    return shell, bus, log, windows[0]


def hide(window):
    send_wm_delete(window)
    return wait_for(lambda: map_state(window) == "IsUnMapped")


def tray_menu_and_shortcut():
    started = tray_shell("tray", host=True)
    if isinstance(started, str):
        return started
    shell, bus, log, window = started
    problems = []

    def want(case, ok, detail):
        if not ok:
            problems.append("%s: %s" % (case, detail))

    item = bus.item()
    if not item:
        return "no item registered with the watcher; stderr %r; host %s" % (shell.stderr(), bus.host_log())
    layout = bus.menu(item, "layout")
    shown = [(m["label"], m["type"], m["enabled"], m["shortcut"]) for m in layout]
    want("menu", shown == [("시작", "standard", True, [["Control", "s"]]), ("", "separator", True, []),
                           ("메인화면 열기", "standard", True, [["Control", "o"]]),
                           ("설정", "standard", True, [["Control", "p"]]), ("", "separator", True, []),
                           ("종료", "standard", True, [["Control", "q"]])], shown)
    icon = os.path.join(shell_home(shell), ".velmar", "runtime", "tray", "velmar-tray.png")
    props = bus.menu(item, "item")
    want("item", props == {"Title": "벨마르 — AI 비즈니스 파트너", "IconName": "velmar-tray",
                           "IconThemePath": os.path.dirname(icon)}, props)
    colour = subprocess.run(["convert", icon, "-format", "%w %h %[pixel:p{0,0}] %[pixel:p{15,15}]", "info:"],
                            capture_output=True, text=True, timeout=BOUND).stdout
    want("icon", colour == "16 16 srgba(90,55,180,1) srgba(90,55,180,1)" or
         colour == "16 16 srgb(90,55,180) srgb(90,55,180)", colour)
    want("icon folder", oct(os.stat(os.path.dirname(icon)).st_mode & 0o777) == "0o700",
         oct(os.stat(os.path.dirname(icon)).st_mode))
    want("no warning lines", "unavailable" not in shell.stderr() and "closing the window quits" not in shell.stderr(),
         shell.stderr())

    # The host draws the item: its icon on the bar, its menu on a click.
    menu = bus.open_menu()
    if not menu:
        return "; ".join(problems + ["the host popped up no menu: %s" % bus.host_log()])
    shot = screenshot("tray-menu-real-host.png")
    geo = window_geometry(menu)
    want("the host's menu: four items and two separators", geo.get("HEIGHT", 0) > 4 * 20, geo)
    bar_geo = bus.bar()[1]
    want("the icon on the host's bar", pixel(shot, bar_geo["X"] + 12, bar_geo["Y"] + bar_geo["HEIGHT"] // 2) in
         ("srgb(90,55,180)", "srgba(90,55,180,1)"), pixel(shot, bar_geo["X"] + 12, bar_geo["Y"] + bar_geo["HEIGHT"] // 2))
    subprocess.run(["xdotool", "key", "Escape"], capture_output=True, timeout=BOUND)
    want("Escape closes the host's menu", wait_for(lambda: map_state(menu) != "IsViewable"), map_state(menu))

    for label, path in (("설정", "/settings"), ("시작", "/a"), ("메인화면 열기", "/a")):
        if not hide(window):
            return "; ".join(problems + ["close did not hide the window"])
        before = len(reports(log, "path"))
        bus.pick(label)
        want(label + ": mapped", wait_for(lambda: map_state(window) == "IsViewable"), map_state(window))
        want(label + ": path", wait_for(lambda: reports(log, "path")[before:] == [path]), reports(log, "path"))
    want("no reload", reports(log, "load") == ["/"], "%r; daemon log %r; stderr %r" % (
        reports(log, "load"), daemon_trace(log), shell.stderr()))

    if not hide(window):
        return "; ".join(problems + ["close did not hide the window"])
    subprocess.run(["xdotool", "key", "shift+super+space"], capture_output=True, timeout=BOUND)
    want("shortcut shows the hidden window", wait_for(lambda: map_state(window) == "IsViewable"), map_state(window))

    # "종료" uses the address taken at set-up: daemon.json is gone by now.
    os.unlink(os.path.join(shell_home(shell), ".velmar", "runtime", "daemon.json"))
    bus.pick("종료")
    dialog = dialog_window(window)
    if not dialog:
        return "; ".join(problems + ["no quit dialog after 종료"])
    screenshot("quit-dialog.png")
    press(dialog, "Escape")
    want("Escape: dialog gone", wait_for(lambda: map_state(dialog) != "IsViewable"), map_state(dialog))
    want("Escape: no POST, still running", not shutdown_bodies(log) and shell.proc.poll() is None,
         "%r %r" % (shutdown_bodies(log), shell.proc.poll()))
    bus.pick("종료")
    dialog = dialog_window(window)
    if not dialog:
        return "; ".join(problems + ["no second quit dialog"])
    press(dialog, "Return")
    status = shell.wait()
    want("Return: one graceful POST, exit 0", status == 0 and shutdown_bodies(log) == [GRACEFUL],
         "status %r, bodies %r" % (status, shutdown_bodies(log)))
    return "; ".join(problems) or None


def shell_home(shell):
    return shell.home


def no_way_back():
    started = tray_shell("no-way-back", host=False, grab=True)
    if isinstance(started, str):
        return started
    shell, bus, log, window = started
    lines = re.findall(r"^velmar-desktop: (global shortcut .*|no tray .*)$", shell.stderr(), re.M)
    if lines != ["global shortcut Shift+Super+Space unavailable",
                 "no tray and no global shortcut; closing the window quits"]:
        return "lines %r" % lines
    send_wm_delete(window)
    dialog = dialog_window(window)
    if not dialog:
        return "no quit dialog after a close request"
    if map_state(window) != "IsViewable":
        return "the close request hid the window"
    press(dialog, "Escape")
    if not wait_for(lambda: map_state(dialog) != "IsViewable") or shell.proc.poll() is not None or shutdown_bodies(log):
        return "Escape: %r %r" % (shell.proc.poll(), shutdown_bodies(log))
    # SIGTERM with daemon.json present: the same dialog; Return stops the daemon gracefully.
    shell.proc.send_signal(signal.SIGTERM)
    dialog = dialog_window(window)
    if not dialog:
        return "no quit dialog after SIGTERM"
    screenshot("quit-dialog-sigterm.png")
    press(dialog, "Return")
    status = shell.wait()
    if status != 0 or shutdown_bodies(log) != [GRACEFUL]:
        return "status %r, bodies %r" % (status, shutdown_bodies(log))
    return None


try:
    if os.environ.get("DISPLAY"):
        x11()
    check("desktop-bundle.sh: an OUT holding the build or the repository is refused; --sign binds the release",
          bundle_guard)
    check("first launch, second launch, detached daemon, SIGTERM with a daemon asks", first_launch)
    check("no velmar-weftmap: no -weftmap-bin", without_weftmap)
    check("no velmar: 101", setup_error("tree-no-velmar", "none",
                                       r"velmar-desktop: velmar sidecar binary not found\n"))
    check("velmar cannot run: 101", setup_error("tree-bad-velmar", "not runnable",
                                               r"velmar-desktop: spawn velmar daemon: exec .*/velmar: permission denied\n"))
    check("no display: 101", no_display)
    check("SIGTERM without daemon.json: exit 0 at once", sigterm_without_state)
    if shutil.which("xdotool"):
        check("dialog: Enter takes the default", dialog(["Return"], 0, "전환\n"))
        check("dialog: Escape", dialog(["Escape"], 1, ""))
        check("main window: token, policy, bridge, close hides", main_window)
    check("main window: empty token", empty_token)
    check("main window: daemon on [::1], token sent, bridge refused", ipv6_daemon)
    if shutil.which("xdotool"):
        check("tray menu on Debian's tray host, shortcut, 종료 with the address of the set-up", tray_menu_and_shortcut)
        check("no tray, no shortcut: warning, a close request quits, SIGTERM dialog", no_way_back)
    import update_process  # the self-update through the page (velmar-desktop-testhooks)
    update_process.add_cases(sys.modules[__name__])
    if os.environ.get("DATABASE_URL"):
        check("real daemon: started, attached after a relaunch, quit with 30초 대기", real_daemon)
finally:
    for c in cleanups:
        if isinstance(c, (Shell, Bus)):
            c.kill()
        elif isinstance(c, tuple):
            try:
                stop_real_daemon(c[1], c[2])
            except OSError as e:
                print("process_test: could not stop the daemon at %s: %s" % (c[1], e), file=sys.stderr)
        else:
            for e in events(c, "start"):
                try:
                    os.kill(e["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
    shutil.rmtree(work, ignore_errors=True)

failed = sum(1 for _, p in results if p)
print("%d passed, %d failed" % (len(results) - failed, failed))
sys.exit(1 if failed else 0)
