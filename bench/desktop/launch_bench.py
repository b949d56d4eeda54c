#!/usr/bin/python3
"""How long velmar-desktop takes from launch to its daemon line, against the
daemon's own start to its first /healthz 200, measured in the same run.

  bash scripts/with-postgres.sh xvfb-run -a python3 bench/desktop/launch_bench.py BUILD_FOLDER [ROUNDS]

Per round, in a fresh HOME: the reference (velmar -serve started directly,
polled until /healthz answers 200), a launch that starts the daemon (to
"daemon ready at"), and a relaunch that attaches to it (to "attached to
daemon"). Prints the medians and their ratios to the reference; never fails
on a figure.
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(REPO, "cmd", "velmar", "demo", "stub_script.json")
build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
work = tempfile.mkdtemp(prefix="velmar-desktop-bench.")
tree = os.path.join(work, "tree")
subprocess.run(["bash", os.path.join(REPO, "scripts", "desktop-bundle.sh"), build, tree], check=True,
               stdout=subprocess.DEVNULL)
os.mkdir(os.path.join(tree, "real"))
os.replace(os.path.join(tree, "velmar"), os.path.join(tree, "real", "velmar"))
with open(os.path.join(tree, "velmar"), "w") as f:
    f.write('#!/bin/sh\nexec "$(dirname "$0")/real/velmar" "$@" -provider stub -endpoint "%s"\n' % SCRIPT)
os.chmod(os.path.join(tree, "velmar"), 0o755)


def healthz(addr):
    host, port = addr.rsplit(":", 1)
    try:
        with socket.create_connection((host, int(port)), timeout=0.5) as s:
            s.sendall(("GET /healthz HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % addr).encode())
            return s.recv(12) == b"HTTP/1.1 200"
    except OSError:
        return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shutdown(home):
    import json
    runtime = os.path.join(home, ".velmar", "runtime")
    state = json.load(open(os.path.join(runtime, "daemon.json")))
    token = open(state["auth_token_path"]).read().strip()
    body = '{"mode":"force","timeout_seconds":30}'
    host, port = state["addr"].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as s:
        s.sendall(("POST /v1/daemon/shutdown HTTP/1.1\r\nHost: %s\r\nConnection: close\r\nContent-Type: "
                   "application/json\r\nContent-Length: %d\r\nX-Velmar-Local-Token: %s\r\n\r\n%s"
                   % (state["addr"], len(body), token, body)).encode())
        s.recv(4096)
    deadline = time.monotonic() + 30
    while os.path.exists(os.path.join(runtime, "daemon.json")) and time.monotonic() < deadline:
        time.sleep(0.02)


def launch_until(home, pattern):
    err = os.path.join(home, "stderr-%f" % time.monotonic())
    t0 = time.monotonic()
    with open(err, "wb") as f:
        proc = subprocess.Popen([os.path.join(tree, "velmar-desktop")], env=dict(os.environ, HOME=home),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=f)
    while time.monotonic() - t0 < 60:
        if re.search(pattern, open(err, errors="replace").read(), re.M):
            took = time.monotonic() - t0
            proc.send_signal(signal.SIGKILL)
            proc.wait()
            return took
        time.sleep(0.002)
    proc.kill()
    raise SystemExit("no line %r: %s" % (pattern, open(err).read()))


reference, spawn, attach = [], [], []
try:
    for r in range(rounds):
        home = os.path.join(work, "ref-%d" % r)
        os.mkdir(home)
        addr = "127.0.0.1:%d" % free_port()
        t0 = time.monotonic()
        proc = subprocess.Popen([os.path.join(tree, "real", "velmar"), "-serve", "-addr", addr, "-workspace", home,
                                 "-provider", "stub", "-endpoint", SCRIPT], env=dict(os.environ, HOME=home),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=open(os.path.join(home, "daemon.err"), "wb"))
        while not healthz(addr):
            if proc.poll() is not None or time.monotonic() - t0 > 60:
                proc.kill()
                raise SystemExit("the daemon did not start (status %r)" % proc.poll())
            time.sleep(0.002)
        reference.append(time.monotonic() - t0)
        shutdown(home)
        proc.wait(30)

        home = os.path.join(work, "shell-%d" % r)
        os.mkdir(home)
        spawn.append(launch_until(home, r"^velmar-desktop: daemon ready at "))
        attach.append(launch_until(home, r"^velmar-desktop: attached to daemon "))
        shutdown(home)
finally:
    shutil.rmtree(work, ignore_errors=True)

ref = statistics.median(reference)
print("rounds: %d" % rounds)
print("%-40s %8.1f ms" % ("daemon start to first healthz 200", ref * 1000))
for name, values in (("shell launch, daemon started", spawn), ("shell launch, attached", attach)):
    m = statistics.median(values)
    print("%-40s %8.1f ms  %5.2fx of the reference" % (name, m * 1000, m / ref))
