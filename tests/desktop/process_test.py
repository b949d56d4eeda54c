#!/usr/bin/python3
"""Process tests of velmar-desktop in an install tree from scripts/desktop-bundle.sh.

process_test.py BUILD_FOLDER   (under xvfb-run -a; the dialog cases need xdotool)

The tree's `velmar` is the scripted fake daemon (fake_daemon.py) unless a case
says otherwise; each case runs in a fresh HOME. With DATABASE_URL set, one more
case runs the real daemon (behind a wrapper adding -provider stub): the shell
starts it, is killed, and a relaunch attaches to it. Prints one line per case
and "N passed, N failed"; exits 1 when any case failed.
"""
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
    scenario = dict(scenario or {}, log=log)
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
    t0 = time.monotonic()
    try:
        problem = fn()
    except Exception as e:  # a broken case is a failed case
        problem = "%s: %s" % (type(e).__name__, e)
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
    # An exit request with daemon.json present: the shell ends, the daemon runs on.
    if not shell.wait_exit_handlers():
        return "the shell never caught SIGTERM"
    shell.proc.send_signal(signal.SIGTERM)
    status = shell.wait()
    if status != 0:
        return "SIGTERM: status %r" % status
    os.kill(daemon, 0)  # still there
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


try:
    check("first launch, second launch, detached daemon, SIGTERM with a daemon", first_launch)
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
    if os.environ.get("DATABASE_URL"):
        check("real daemon: started, then attached after a relaunch", real_daemon)
finally:
    for c in cleanups:
        if isinstance(c, Shell):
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
