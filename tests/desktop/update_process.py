"""The self-update through the page, for process_test.py: velmar-desktop-testhooks in a
bundle tree (its desktop-test.json names the loopback release server and a key made
here by minisign), the fake daemon's page fetching and installing; with web/dist built,
the settings page's update panel (served by the fake daemon) driven by keyboard.
Screenshots of the panel go to BUILD/desktop-screenshots/update-panel-*.png.
"""
import base64
import hashlib
import io
import json
import os
import shutil
import subprocess
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))

UPDATE_PAGE = """<!doctype html><html><body><script>
function report(name, value) {
  var x = new XMLHttpRequest();  // synchronous: logged before the next event
  x.open("POST", "/report", false);
  x.send(JSON.stringify({name: name, value: value}));
}
async function main() {
  var n = window.__VELMAR_NATIVE__;
  try { report("fetch", ["ok", await n.invoke("velmar_fetch_update", {channel: "stable"})]); }
  catch (e) { report("fetch", ["err", e]); }
  var ch = n.channel(function (m) { report("event", m); });
  try { report("install", ["ok", await n.invoke("velmar_install_update", {onEvent: ch})]); }
  catch (e) { report("install", ["err", e]); }
}
main();
</script></body></html>
"""


def tree_digest(root):
    rows = []
    for folder, dirs, files in os.walk(root):
        for name in sorted(dirs + files):
            path = os.path.join(folder, name)
            st = os.lstat(path)
            row = "%s %o" % (os.path.relpath(path, root), st.st_mode)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    row += " " + hashlib.sha256(f.read()).hexdigest()
            rows.append(row)
    return sorted(rows)


def screen_pixels():
    return subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], capture_output=True,
                          timeout=30).stdout


def add_cases(pt):
    work = os.path.join(pt.work, "update")
    os.mkdir(work)
    subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(work, "pub.key"), "-s", os.path.join(work, "sec.key")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(os.path.join(work, "pub.key"), "rb") as f:
        pubkey = base64.b64encode(f.read()).decode()
    routes = os.path.join(work, "routes.json")
    with open(routes, "w") as f:
        json.dump({}, f)
    server = subprocess.Popen([os.path.join(HERE, "release_server.py"), routes, os.path.join(work, "requests.log")],
                              stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
    port = int(server.stdout.readline())

    def archive(name, marker):
        out = os.path.join(work, name)
        with tarfile.open(out, "w:gz") as tar:
            def add(path, data, mode):
                info = tarfile.TarInfo(path)
                info.size, info.mode = len(data), mode
                tar.addfile(info, io.BytesIO(data))
            add("velmar-desktop", ('#!/bin/sh\necho "%s" > "$HOME/update-marker"\n' % marker).encode(), 0o755)
            add("velmar", b"#!/bin/sh\nexit 0\n", 0o755)
            add("payload", os.urandom(300000), 0o644)
        subprocess.run(["minisign", "-S", "-s", os.path.join(work, "sec.key"), "-m", out, "-t",
                        "version:9.0.0 file:archive"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out + ".minisig", "rb") as f:
            return out, base64.b64encode(f.read()).decode()

    def offer(path, signature, archive_rule=None):
        manifest = {"version": "9.0.0", "notes": "n", "pub_date": "2026-12-01",
                    "platforms": {"linux-x86_64": {"signature": signature,
                                                   "url": "http://127.0.0.1:%d/archive" % port}}}
        with open(routes + ".tmp", "w") as f:
            json.dump({"/api/update/latest": {"body": json.dumps(manifest)},
                       "/archive": dict(archive_rule or {}, body_file=path)}, f)
        os.replace(routes + ".tmp", routes)

    def tree_with_hooks(name):
        tree = pt.bundle(name)
        os.unlink(os.path.join(tree, "velmar-desktop"))
        shutil.copy(os.path.join(pt.build, "cmd", "velmar-desktop", "velmar-desktop-testhooks"),
                    os.path.join(tree, "velmar-desktop"))
        with open(os.path.join(tree, "desktop-test.json"), "w") as f:
            json.dump({"release_base": "http://127.0.0.1:%d" % port, "pubkey": pubkey}, f)
        return tree

    def run(name, tampered):
        tree = tree_with_hooks("tree-" + name)
        path, signature = archive(name + ".tar.gz", name)
        if tampered:
            with open(path, "r+b") as f:
                f.seek(os.path.getsize(path) // 2)
                byte = f.read(1)
                f.seek(-1, 1)
                f.write(bytes([byte[0] ^ 1]))
        offer(path, signature)
        before = tree_digest(tree)
        home = pt.fresh_home(name)
        env, log = pt.fake_env(name, {"pages": {"/": UPDATE_PAGE}, "update_latest": {"code": 200, "body": "{}"}})
        shell = pt.Shell(tree, home, env)
        marker = os.path.join(home, "update-marker")
        if not tampered:
            if not pt.wait_for(lambda: os.path.exists(marker), pt.PAGE_BOUND):
                return "no restart: %r %r" % (pt.reports(log, "install"), shell.stderr()[-2000:])
            problems = []
            fetched = pt.reports(log, "fetch")
            if fetched != [["ok", {"version": "9.0.0", "currentVersion": "0.1.3", "notes": "n",
                                    "pubDate": "2026-12-01"}]]:
                problems.append("fetch %r" % fetched)
            kinds = [e["event"] for e in pt.reports(log, "event")]
            progress = [e["data"]["downloaded"] for e in pt.reports(log, "event") if e["event"] == "progress"]
            size = os.path.getsize(path)
            if kinds[:1] != ["started"] or kinds[-1:] != ["finished"] or set(kinds[1:-1]) != {"progress"} \
                    or progress != sorted(progress) or progress[-1:] != [size]:
                problems.append("events %r / %r (size %d)" % (kinds, progress[-3:], size))
            with open(marker) as f:
                if f.read().strip() != name:
                    problems.append("marker")
            with open(os.path.join(tree, "velmar-desktop")) as f:
                if name not in f.read():
                    problems.append("install folder does not hold the new tree")
            backup = os.path.join(os.path.dirname(tree), "." + os.path.basename(tree) + ".previous")
            if tree_digest(backup) != before:
                problems.append("backup is not the old tree")
            leftovers = [n for n in os.listdir(os.path.dirname(tree)) if n.startswith(".velmar-update-")]
            if leftovers:
                problems.append("staging left: %r" % leftovers)
            if shell.wait() != 0:
                problems.append("the restarted program's status")
            return "; ".join(problems) or None
        if not pt.wait_for(lambda: pt.reports(log, "install"), pt.PAGE_BOUND):
            return "no install answer: %r" % shell.stderr()[-2000:]
        problems = []
        got = pt.reports(log, "install")
        if got != [["err", "update signature: signature does not match the archive"]]:
            problems.append("install %r" % got)
        if tree_digest(tree) != before:
            problems.append("install folder changed")
        if os.path.exists(marker) or shell.proc.poll() is not None:
            problems.append("the shell did not keep running")
        leftovers = [n for n in os.listdir(os.path.dirname(tree))
                     if n.startswith(".velmar-update-") or n == "." + os.path.basename(tree) + ".previous"]
        if leftovers:
            problems.append("left beside the tree: %r" % leftovers)
        return "; ".join(problems) or None

    def settled_screen(unlike):
        """The screen once it differs from unlike and holds still for a moment (bytes), or None."""
        last = [None]

        def still():
            now = screen_pixels()
            same = now == last[0] and now != unlike
            last[0] = now
            return same and now
        return pt.wait_for(lambda: still() or (time.sleep(0.3) and None), pt.PAGE_BOUND)

    def panel():
        """The built web user interface's update panel in the window, driven by keyboard: the
        check shows the new version, 설치 및 재시작 downloads (held midway for a screenshot),
        installs and restarts."""
        tree = tree_with_hooks("tree-panel")
        seen = len(release_requests())

        def release_asked(path):
            return [e for e in release_requests()[seen:] if e["path"] == path]
        path, signature = archive("panel.tar.gz", "panel")
        gate = os.path.join(work, "panel-gate")
        offer(path, signature, {"gate_after": os.path.getsize(path) // 2, "gate_file": gate})
        before = tree_digest(tree)
        home = pt.fresh_home("panel")
        env, log = pt.fake_env("panel", {
            "static": True, "redirects": {"/": "/settings?section=account"},
            "json": {"/v1/update/channel": '{"update":{"channel":"stable"}}', "/v1/settings": "{}"},
            "update_latest": {"code": 200, "body": "{}"}})
        shell = pt.Shell(tree, home, env)
        marker = os.path.join(home, "update-marker")

        def asked(prefix):
            return [e for e in pt.events(log, "request") if e["line"].startswith(prefix)]

        if not pt.wait_for(lambda: asked("GET /v1/update/channel "), pt.PAGE_BOUND):
            return "the panel never read the channel: %r" % shell.stderr()[-2000:]
        windows = pt.wait_for(lambda: pt.shell_windows(shell.proc.pid))
        if len(windows) != 1:
            return "visible windows %r" % windows
        window = windows[0]
        initial = settled_screen(None)
        # From the top of the page: the back button and the 15 sections, then 업데이트 확인.
        subprocess.run(["xdotool", "windowfocus", "--sync", window], capture_output=True, timeout=pt.BOUND)
        subprocess.run(["xdotool", "key"] + ["Tab"] * 17 + ["Return"], capture_output=True, timeout=pt.BOUND)
        if not pt.wait_for(lambda: release_asked("/api/update/latest"), pt.PAGE_BOUND):
            return "the check never reached the feed; daemon asked %r" % [e["line"] for e in asked("GET /v1/update")]
        found = settled_screen(initial)
        if not found:
            return "the panel never settled after the check"
        pt.screenshot("update-panel-found.png")
        # Stable, Beta, then the install button of the new version.
        subprocess.run(["xdotool", "key", "Tab", "Tab", "Tab", "Return"], capture_output=True, timeout=pt.BOUND)
        if not pt.wait_for(lambda: release_asked("/archive"), pt.PAGE_BOUND):
            return "설치 및 재시작 never started the download: %r" % shell.stderr()[-2000:]
        # The download is held at half its bytes: the panel shows the install's events.
        if not settled_screen(found):
            return "the panel did not change while downloading"
        shot = pt.screenshot("update-panel-installing.png")
        with open(gate, "w"):
            pass
        if not pt.wait_for(lambda: os.path.exists(marker), pt.PAGE_BOUND):
            return "no restart: %r (screenshot %s)" % (shell.stderr()[-2000:], shot)
        problems = []
        feed = release_asked("/api/update/latest")
        if len(feed) != 1 or "channel=stable" not in feed[0]["query"]:
            problems.append("feed asked %r" % feed)
        preflight = [e["line"] for e in asked("GET /v1/update/latest")]
        if len(preflight) != 1 or "channel=stable" not in preflight[0]:
            problems.append("preflight %r" % preflight)
        with open(marker) as f:
            if f.read().strip() != "panel":
                problems.append("marker")
        with open(os.path.join(tree, "velmar-desktop")) as f:
            if "panel" not in f.read():
                problems.append("install folder does not hold the new tree")
        backup = os.path.join(os.path.dirname(tree), "." + os.path.basename(tree) + ".previous")
        if tree_digest(backup) != before:
            problems.append("backup is not the old tree")
        leftovers = [n for n in os.listdir(os.path.dirname(tree)) if n.startswith(".velmar-update-")]
        if leftovers:
            problems.append("staging left: %r" % leftovers)
        if shell.wait() != 0:
            problems.append("the restarted program's status")
        return "; ".join(problems) or None

    def release_requests():
        log = os.path.join(work, "requests.log")
        if not os.path.exists(log):
            return []
        with open(log) as f:
            return [json.loads(l) for l in f if l.strip()]

    try:
        pt.check("update: fetch and install through the page, restart into the new tree", lambda: run("update", False))
        pt.check("update: a tampered archive leaves the tree and the shell", lambda: run("tampered", True))
        if shutil.which("xdotool") and os.path.isfile(os.path.join(pt.REPO, "web", "dist", "index.html")):
            pt.check("update: the settings panel's 설치 및 재시작 installs and restarts", panel)
    finally:
        server.kill()
        server.wait()
