#!/usr/bin/python3
"""The desktop window's cost beside a bare GTK + WebKit program showing the same page.

  xvfb-run -a python3 bench/desktop/window_bench.py BUILD_FOLDER [ROUNDS]

The page (served by tests/desktop/fake_daemon.py) reports to the daemon after
two animation frames: its first paint. Per round, in a fresh HOME: the shell
launched with the daemon already running (attach), the shell launched with
none (it starts the daemon: spawn), and the reference program (about 30
lines of C, compiled here with pkg-config) pointed at the running daemon's
page; each from exec to the report. Then, with the page shown, the resident
memory (PSS summed over the program and its WebKit web and network
processes; their RSS sum too, which counts shared pages once per process) and the CPU seconds they use over an idle stretch (30 s unless
VELMAR_BENCH_IDLE_S says otherwise), for the shell and the reference. Prints
medians and ratios to the reference; never fails on a figure.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAKE = os.path.join(REPO, "tests", "desktop", "fake_daemon.py")
build = os.path.abspath(sys.argv[1])
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
idle_s = float(os.environ.get("VELMAR_BENCH_IDLE_S", "30"))
work = tempfile.mkdtemp(prefix="velmar-window-bench.")
tree = os.path.join(work, "tree")
subprocess.run(["bash", os.path.join(REPO, "scripts", "desktop-bundle.sh"), build, tree], check=True,
               stdout=subprocess.DEVNULL)
os.unlink(os.path.join(tree, "velmar"))
shutil.copy(FAKE, os.path.join(tree, "velmar"))
os.chmod(os.path.join(tree, "velmar"), 0o755)

PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>bench</title></head>
<body style="margin:0;background:#204080;color:#fff;font:16px sans-serif"><h1>velmar</h1><script>
requestAnimationFrame(function () { requestAnimationFrame(function () {
  fetch("/report", {method: "POST", body: JSON.stringify({name: "painted", value: location.href})});
}); });
</script></body></html>"""

REFERENCE_C = r"""
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static gboolean on_delete(GtkWidget *w, GdkEvent *e, gpointer d) {
  (void)w; (void)e; (void)d;
  gtk_main_quit();
  return TRUE;
}

int main(int argc, char **argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 1;
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget *view = webkit_web_view_new();
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 960);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
"""

reference_bin = os.path.join(work, "bare-webview")
with open(reference_bin + ".c", "w") as f:
    f.write(REFERENCE_C)
flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"], capture_output=True,
                       text=True, check=True).stdout.split()
subprocess.run(["cc", "-O2", "-o", reference_bin, reference_bin + ".c"] + flags, check=True)


def reports(log):
    if not os.path.exists(log):
        return []
    with open(log) as f:
        return [e for e in (json.loads(line) for line in f if line.strip())
                if e.get("event") == "report" and e.get("name") == "painted"]


def wait_for(fn, bound=60):
    until = time.monotonic() + bound
    while time.monotonic() < until:
        v = fn()
        if v:
            return v
        time.sleep(0.002)
    raise SystemExit("bench: timed out")


def scenario(name):
    log = os.path.join(work, "fake-%s.log" % name)
    path = os.path.join(work, "fake-%s.json" % name)
    with open(path, "w") as f:
        json.dump({"log": log, "pages": {"/": PAGE}, "lifetime_s": 600}, f)
    return path, log


def descendants(pid):
    """pid and every process below it (WebKit's web and network processes are children)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids, field="Pss:"):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                total += sum(int(line.split()[1]) for line in f if line.startswith(field))
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/stat" % p) as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def idle_cost(pid, pids_of):
    time.sleep(2)  # the page settles
    pids = pids_of()
    before = cpu_ticks(pids)
    time.sleep(idle_s)
    pids = pids_of()
    parts = []
    for p in pids:
        try:
            parts.append("%s %.0f" % (open("/proc/%d/comm" % p).read().strip(), pss_kib([p]) / 1024))
        except OSError:
            pass
    parts.append("RSS summed %.0f" % (pss_kib(pids, "Rss:") / 1024))
    return pss_kib(pids), (cpu_ticks(pids) - before) / os.sysconf("SC_CLK_TCK"), ", ".join(parts)


def start_daemon(home, log_env):
    env = dict(os.environ, HOME=home, VELMAR_FAKE_DAEMON=log_env)
    return subprocess.Popen([os.path.join(tree, "velmar"), "-serve", "-addr", "127.0.0.1:0", "-workspace", home],
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def daemon_addr(home):
    state = os.path.join(home, ".velmar", "runtime", "daemon.json")
    wait_for(lambda: os.path.exists(state))
    return json.load(open(state))["addr"]


def kill_tree(proc):
    for p in descendants(proc.pid):
        try:
            os.kill(p, 9)
        except OSError:
            pass
    proc.wait()


def launch(argv, home, log, env_extra=None):
    """Exec to the page's report; returns (seconds, process)."""
    seen = len(reports(log))
    env = dict(os.environ, HOME=home)
    env.update(env_extra or {})
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    wait_for(lambda: len(reports(log)) > seen)
    return time.monotonic() - t0, proc


shell = [os.path.join(tree, "velmar-desktop")]
times = {"reference": [], "attach": [], "spawn": []}
daemons = []
try:
    for r in range(rounds):
        # Attach, then the reference, against one running daemon.
        home = os.path.join(work, "attach-%d" % r)
        os.mkdir(home)
        conf, log = scenario("attach-%d" % r)
        daemon = start_daemon(home, conf)
        daemons.append(daemon)
        addr = daemon_addr(home)
        took, proc = launch(shell, home, log, {"VELMAR_FAKE_DAEMON": conf})
        times["attach"].append(took)
        last = r == rounds - 1
        shell_cost = idle_cost(proc.pid, lambda: descendants(proc.pid)) if last else None
        kill_tree(proc)
        took, proc = launch([reference_bin, "http://%s/" % addr], home, log)
        times["reference"].append(took)
        reference_cost = idle_cost(proc.pid, lambda: descendants(proc.pid)) if last else None
        kill_tree(proc)
        kill_tree(daemon)

        # Spawn: no daemon yet; the shell starts it (the fake, a python3 program).
        home = os.path.join(work, "spawn-%d" % r)
        os.mkdir(home)
        conf, log = scenario("spawn-%d" % r)
        took, proc = launch(shell, home, log, {"VELMAR_FAKE_DAEMON": conf})
        times["spawn"].append(took)
        kill_tree(proc)
        state = os.path.join(home, ".velmar", "runtime", "daemon.json")
        try:
            os.kill(json.load(open(state))["pid"], 9)
        except (OSError, ValueError, KeyError):
            pass
finally:
    for d in daemons:
        if d.poll() is None:
            d.kill()
            d.wait()
    shutil.rmtree(work, ignore_errors=True)

ref = statistics.median(times["reference"])
print("rounds: %d (load average %s)" % (rounds, open("/proc/loadavg").read().split()[0]))
print("%-44s %8.1f ms" % ("bare GTK + WebKit program to first paint", ref * 1000))
for name, key in (("shell to first paint, daemon running", "attach"), ("shell to first paint, daemon started",
                                                                        "spawn")):
    m = statistics.median(times[key])
    print("%-44s %8.1f ms  %5.2fx of the reference" % (name, m * 1000, m / ref))
print("idle %.0f s with the page shown (program + web + network processes):" % idle_s)
print("%-44s %8.1f MiB PSS  %6.2f CPU s  (MiB: %s)" % ("bare GTK + WebKit program", reference_cost[0] / 1024,
                                                         reference_cost[1], reference_cost[2]))
print("%-44s %8.1f MiB PSS  %6.2f CPU s  (memory %.2fx; MiB: %s)" % (
    "shell", shell_cost[0] / 1024, shell_cost[1], shell_cost[0] / max(reference_cost[0], 1), shell_cost[2]))
