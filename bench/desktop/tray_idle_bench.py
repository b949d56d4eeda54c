#!/usr/bin/python3
"""Idle cost of velmar-desktop with its tray and shortcut, and how fast an exit
request shows the quit dialog, each beside a reference measured in the same run.

  WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1920x1200x24" \\
      python3 bench/desktop/tray_idle_bench.py BUILD_FOLDER [SECONDS] [ROUNDS]

Idle: the shell (fake daemon, a static page, a private session bus with the
tray host stand-in, so the indicator and the key grab are live) and a bare
gtk_main program compiled here run side by side for SECONDS (30); for each the
wake-ups (context switches of all its threads) and CPU time over that window.
The shell's WebKit processes are shown apart. Dialog: ROUNDS (5) times SIGTERM
to the quit dialog's window being visible, beside `velmar-desktop --dialog`
started directly to its window. Prints figures and ratios; never fails on one.
"""
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
build = os.path.abspath(sys.argv[1])
seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
work = tempfile.mkdtemp(prefix="velmar-tray-bench.")
tree = os.path.join(work, "tree")
subprocess.run(["bash", os.path.join(REPO, "scripts", "desktop-bundle.sh"), build, tree], check=True,
               stdout=subprocess.DEVNULL)
os.unlink(os.path.join(tree, "velmar"))
shutil.copy(os.path.join(REPO, "tests", "desktop", "fake_daemon.py"), os.path.join(tree, "velmar"))
os.chmod(os.path.join(tree, "velmar"), 0o755)
TICK = os.sysconf("SC_CLK_TCK")
procs = []

BARE = r"""#include <gtk/gtk.h>
int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(w), "bare");
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
"""


def wait_for(fn, bound=60):
    until = time.monotonic() + bound
    while time.monotonic() < until:
        v = fn()
        if v:
            return v
        time.sleep(0.01)
    return fn()


def thread_switches(pid):
    """{tid: context switches} of the live threads of one process."""
    out = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                out[task] = sum(int(l.split()[1]) for l in f if l.startswith(("voluntary_ctxt", "nonvoluntary_ctxt")))
        except OSError:
            pass
    return out


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def measure(pids, seconds):
    """Wake-ups and CPU seconds per process over the window. Threads are sampled
    every 100 ms, so one that ends between samples loses at most that much."""
    last = {p: thread_switches(p) for p in pids}
    cpu0 = {p: cpu_seconds(p) for p in pids}
    woke = dict.fromkeys(pids, 0)
    until = time.monotonic() + seconds
    while time.monotonic() < until:
        time.sleep(0.1)
        for p in pids:
            now = thread_switches(p)
            woke[p] += sum(c - last[p].get(t, 0) for t, c in now.items())
            last[p] = now
    return {p: (woke[p], cpu_seconds(p) - cpu0[p]) for p in pids}


def children(pid):
    out = []
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open("/proc/%s/stat" % p) as f:
                    if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                        out.append(int(p))
            except OSError:
                pass
    return out


def visible(name):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    return out.stdout.split()


try:
    # A private bus with the tray host stand-in.
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    procs.append(bus)
    env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().strip(), NO_AT_BRIDGE="1")
    sni_log = os.path.join(work, "sni.log")
    procs.append(subprocess.Popen([os.path.join(REPO, "tests", "desktop", "sni_watcher.py"), "watch", sni_log], env=env))
    wait_for(lambda: os.path.exists(sni_log))
    home = os.path.join(work, "home")
    os.mkdir(home)
    fake_log = os.path.join(work, "fake.log")
    with open(os.path.join(work, "fake.json"), "w") as f:
        json.dump({"log": fake_log, "lifetime_s": 3600,
                   "pages": {"/": "<!doctype html><meta charset=utf-8><p>idle</p>"}}, f)
    err = open(os.path.join(work, "shell.err"), "wb")
    shell = subprocess.Popen([os.path.join(tree, "velmar-desktop")], stdout=subprocess.DEVNULL, stderr=err,
                             env=dict(env, HOME=home, VELMAR_FAKE_DAEMON=os.path.join(work, "fake.json")))
    procs.append(shell)
    bare_src = os.path.join(work, "bare.c")
    with open(bare_src, "w") as f:
        f.write(BARE)
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "gtk+-3.0"], capture_output=True, text=True,
                           check=True).stdout.split()
    subprocess.run(["cc", "-O2", "-o", os.path.join(work, "bare"), bare_src] + flags, check=True)
    bare = subprocess.Popen([os.path.join(work, "bare")], env=env)
    procs.append(bare)
    if not wait_for(lambda: visible("bare") and len(visible("벨마르")) == 1):
        sys.exit("tray_idle_bench: the windows never showed; shell stderr: %s" % open(err.name).read())
    time.sleep(3)  # the page's load and the indicator's registration settle

    webkit = children(shell.pid)
    delta = measure([shell.pid, bare.pid] + webkit, seconds)
    wk_switches = sum(delta[p][0] for p in webkit)
    wk_cpu = sum(delta[p][1] for p in webkit)
    print("idle over %.0f s:" % seconds)
    print("  velmar-desktop  %6.1f wake-ups/s  CPU %6.3f %%" % (delta[shell.pid][0] / seconds,
                                                             100 * delta[shell.pid][1] / seconds))
    print("  bare gtk_main   %6.1f wake-ups/s  CPU %6.3f %%" % (delta[bare.pid][0] / seconds,
                                                             100 * delta[bare.pid][1] / seconds))
    print("  WebKit (%d processes) %6.1f wake-ups/s  CPU %6.3f %%" % (len(webkit), wk_switches / seconds,
                                                                   100 * wk_cpu / seconds))
    if delta[bare.pid][0]:
        print("  ratio wake-ups shell/bare: %.2f" % (delta[shell.pid][0] / delta[bare.pid][0]))
    bare.kill()

    # SIGTERM to the quit dialog's window, beside the dialog child alone.
    main = visible("벨마르")[0]
    flow, alone = [], []
    request = json.dumps({"message": "m", "buttons": ["취소", "확인"], "default": "확인", "cancel": "취소"})
    for _ in range(rounds):
        t0 = time.monotonic()
        shell.send_signal(signal.SIGTERM)
        found = wait_for(lambda: [w for w in visible("벨마르") if w != main], 20)
        flow.append((time.monotonic() - t0) * 1000)
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0], "key", "Escape"], capture_output=True)
        wait_for(lambda: not [w for w in visible("벨마르") if w != main], 20)
        t0 = time.monotonic()
        child = subprocess.Popen([os.path.join(tree, "velmar-desktop"), "--dialog"], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, env=env)
        child.stdin.write(request.encode())
        child.stdin.close()
        found = wait_for(lambda: [w for w in visible("벨마르") if w != main], 20)
        alone.append((time.monotonic() - t0) * 1000)
        subprocess.run(["xdotool", "windowfocus", "--sync", found[0], "key", "Escape"], capture_output=True)
        child.wait(20)
    f, a = statistics.median(flow), statistics.median(alone)
    print("exit request to quit dialog shown: median %.0f ms over %d rounds (dialog child alone %.0f ms, "
          "ratio %.2f)" % (f, rounds, a, f / a))
finally:
    for p in reversed(procs):
        if p.poll() is None:
            p.kill()
            p.wait()
    if os.path.exists(os.path.join(work, "fake.log")):
        for line in open(os.path.join(work, "fake.log")):
            e = json.loads(line)
            if e.get("event") == "start":
                try:
                    os.kill(e["pid"], signal.SIGKILL)
                except ProcessLookupError:
                    pass
    shutil.rmtree(work, ignore_errors=True)
