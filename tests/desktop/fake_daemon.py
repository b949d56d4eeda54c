#!/usr/bin/python3
"""A scripted stand-in for the daemon `velmar -serve`, for the desktop shell's tests.

Takes the daemon's command line (-serve -addr A -static-dir W -workspace H
[-weftmap-bin P]), listens on A, writes $HOME/.velmar/runtime/daemon.json and
daemon.token as the daemon does, and answers /healthz, /v1/daemon/status and
/v1/daemon/shutdown as the scenario in the JSON file named by
$VELMAR_FAKE_DAEMON says (no variable: a well-behaved daemon). Every event is
one JSON line appended to the scenario's "log": start (argv, pid, ppid, sid,
pgid), listening, request (request line, headers, body), signal.

Scenario keys (all optional):
  log            file for the event lines
  version        reported version ("0.1.3")
  workspace      reported workspace (default: the -workspace value)
  write_state    false: no daemon.json (default true)
  state_pid / status_pid / state_addr / status_addr   overrides
  token_path     auth_token_path written into daemon.json
  healthz, status, shutdown   {"code": 200, "mode": "normal" | "http10" | "silent" |
                 "badjson" | "close", "delay_ms": 0}
  shutdown_modes {"graceful": rule, "force": rule}: the shutdown rule by the
                 body's mode, before "shutdown"
  status_fields  members merged into the status body (null removes one)
  sigterm        "stay" (log it and keep the port, default) or "exit"
  owner_pid      ends by itself once this process is gone (the test)
  lifetime_s     ends by itself after this long (default, without owner_pid: 120)
  empty_token    true: daemon.token holds nothing
  update_latest  {"code": 200, "body": "{}"}: the answer of /v1/update/latest
  pages          {path: html} served with 200 on both ports ("{{PORT2}}" in a
                 page becomes the second port); "/v1/echo" answers 200 with the
                 right token, else 401; "/report" logs its body as a report
                 event; "/events" answers one server-sent event. With pages
                 the fake also listens on a second port of 127.0.0.1
                 (logged as "listening2") serving the same routes.
  opened_log     a file whose line count "/opened-count" answers (the fake xdg-open's log)
  redirects      {path: location} answered with 302 and that Location, on both ports
                 ("{{PORT2}}" names the second port)
  json           {path: body} answered 200 as JSON (routes the web user interface reads)
  static         true: any other GET outside /v1/ serves the -static-dir file, or its
                 index.html for a path that names none (the built web user interface)
An -addr in brackets ("[::1]:0") listens on IPv6.
"""
import mimetypes
import json
import os
import secrets
import signal
import socket
import sys
import threading
import time

scenario = {}
if os.environ.get("VELMAR_FAKE_DAEMON"):
    with open(os.environ["VELMAR_FAKE_DAEMON"], encoding="utf-8") as f:
        scenario = json.load(f)
log_lock = threading.Lock()


def log(event, **fields):
    path = scenario.get("log")
    if not path:
        return
    fields["event"] = event
    fields["t"] = round(time.time(), 3)
    with log_lock, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(fields) + "\n")


def arg(name):
    argv = sys.argv[1:]
    return argv[argv.index(name) + 1] if name in argv and argv.index(name) + 1 < len(argv) else None


log("start", argv=sys.argv[1:], pid=os.getpid(), ppid=os.getppid(), sid=os.getsid(0), pgid=os.getpgid(0))
addr = arg("-addr") or "127.0.0.1:0"
host, port = addr.rsplit(":", 1)
ipv6 = host.startswith("[")
host = host.strip("[]")
listener = socket.socket(socket.AF_INET6 if ipv6 else socket.AF_INET, socket.SOCK_STREAM)
listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    listener.bind((host, int(port)))
except OSError as e:
    log("bind_failed", error=str(e))
    print(f"fake daemon: listen {addr}: {e}", file=sys.stderr, flush=True)
    sys.exit(1)
listener.listen(16)
addr = ("[%s]:%d" if ipv6 else "%s:%d") % listener.getsockname()[:2]
log("listening", addr=addr)
second, second_port = None, 0
if scenario.get("pages"):
    second = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    second.bind(("127.0.0.1", 0))
    second.listen(16)
    second_port = second.getsockname()[1]
    log("listening2", port=second_port)
print(f"fake daemon: listening on {addr}", file=sys.stderr, flush=True)

home = os.environ.get("HOME", "/tmp")
runtime = os.path.join(home, ".velmar", "runtime")
os.makedirs(runtime, mode=0o700, exist_ok=True)
token_file = os.path.join(runtime, "daemon.token")
token = "" if scenario.get("empty_token") else secrets.token_hex(32)
if scenario.get("write_state", True):
    fd = os.open(token_file + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, (token + "\n" if token else "").encode())
    os.close(fd)
    os.replace(token_file + ".tmp", token_file)
    state = {
        "pid": scenario.get("state_pid", os.getpid()),
        "addr": scenario.get("state_addr", addr),
        "workspace": scenario.get("workspace", arg("-workspace") or home),
        "version": scenario.get("version", "0.1.3"),
        "binary": os.path.abspath(sys.argv[0]),
        "started_at": "2026-01-01T00:00:00Z",
        "auth_token_path": scenario.get("token_path", token_file),
    }
    with open(os.path.join(runtime, "daemon.json.tmp"), "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
    os.replace(os.path.join(runtime, "daemon.json.tmp"), os.path.join(runtime, "daemon.json"))
log("ready", addr=addr)


def on_sigterm(signum, frame):
    log("signal", sig="SIGTERM")
    if scenario.get("sigterm", "stay") == "exit":
        os._exit(0)


signal.signal(signal.SIGTERM, on_sigterm)


def answer(conn, rule, body, content_type="text/plain; charset=utf-8", extra=""):
    rule = rule or {}
    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    mode = rule.get("mode", "normal")
    if mode == "silent":
        time.sleep(30)
        return
    if mode == "close":
        return
    if mode == "badjson":
        body = "{not json"
    code = rule.get("code", 200)
    version = "HTTP/1.0" if mode == "http10" else "HTTP/1.1"
    data = body if isinstance(body, bytes) else body.encode()
    head = f"{version} {code} X\r\nContent-Type: {content_type}\r\nContent-Length: {len(data)}\r\n{extra}Connection: close\r\n\r\n"
    conn.sendall(head.encode() + data)


def answer_static(conn, path):
    root = os.path.realpath(arg("-static-dir") or ".")
    file = os.path.realpath(os.path.join(root, path.lstrip("/")))
    if not file.startswith(root + os.sep) or not os.path.isfile(file):
        file = os.path.join(root, "index.html")
    with open(file, "rb") as f:
        data = f.read()
    kind = mimetypes.guess_type(file)[0] or "application/octet-stream"
    answer(conn, {}, data, kind + ("; charset=utf-8" if kind.startswith("text/") or kind.endswith("javascript") else ""))


def serve(conn):
    try:
        conn.settimeout(5)
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = conn.recv(65536)
            if not chunk:
                return
            raw += chunk
        head, _, rest = raw.partition(b"\r\n\r\n")
        lines = head.decode("utf-8", "replace").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        length = int(headers.get("content-length", "0") or 0)
        while len(rest) < length:
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        port = conn.getsockname()[1]
        log("request", line=lines[0], headers=headers, body=rest.decode("utf-8", "replace"), port=port)
        target = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else ""
        path = target.split("?")[0]
        pages = scenario.get("pages") or {}
        redirects = scenario.get("redirects") or {}
        if path in redirects:
            location = redirects[path].replace("{{PORT2}}", str(second_port))
            answer(conn, {"code": 302}, "", extra="Location: %s\r\n" % location)
        elif pages and path in pages:
            page = pages[path].replace("{{PORT2}}", str(second_port))
            answer(conn, {}, page, "text/html; charset=utf-8")
        elif pages and path == "/report":
            log("report", port=port, **json.loads(rest.decode("utf-8", "replace") or "{}"))
            answer(conn, {}, "ok")
        elif pages and path == "/v1/echo":
            if token and headers.get("x-velmar-local-token") == token:
                answer(conn, {}, '{"ok":true}', "application/json; charset=utf-8")
            else:
                answer(conn, {"code": 401}, "velmar token required")
        elif pages and path == "/opened-count":
            opened = scenario.get("opened_log", "")
            count = len(open(opened).read().splitlines()) if opened and os.path.exists(opened) else 0
            answer(conn, {}, str(count))
        elif pages and path == "/events":
            answer(conn, {}, "data: hello\n\n", "text/event-stream")
        elif path == "/v1/update/latest" and "update_latest" in scenario:
            rule = scenario["update_latest"]
            answer(conn, rule, rule.get("body", ""), "application/json; charset=utf-8")
        elif path in (scenario.get("json") or {}):
            answer(conn, {}, scenario["json"][path], "application/json; charset=utf-8")
        elif scenario.get("static") and lines[0].startswith("GET ") and not path.startswith("/v1/"):
            answer_static(conn, path)
        elif path == "/healthz":
            answer(conn, scenario.get("healthz"), "ok\n")
        elif path == "/v1/daemon/status":
            rule = scenario.get("status") or {}
            if headers.get("x-velmar-local-token") != token and rule.get("code", 200) == 200:
                rule = {"code": 401}
                answer(conn, rule, "velmar token required")
                return
            status = {
                "pid": scenario.get("status_pid", scenario.get("state_pid", os.getpid())),
                "addr": scenario.get("status_addr", addr),
                "workspace": scenario.get("workspace", arg("-workspace") or home),
                "version": scenario.get("version", "0.1.3"),
                "mode": "attached",
                "active_runs": 0,
                "queued_turns": 0,
            }
            for k, v in (scenario.get("status_fields") or {}).items():
                if v is None:
                    status.pop(k, None)
                else:
                    status[k] = v
            answer(conn, rule, json.dumps(status), "application/json; charset=utf-8")
        elif path == "/v1/daemon/shutdown":
            try:
                mode = json.loads(rest.decode("utf-8", "replace")).get("mode")
            except (ValueError, AttributeError):
                mode = None
            rule = (scenario.get("shutdown_modes") or {}).get(mode, scenario.get("shutdown"))
            answer(conn, rule, '{"accepted":true}', "application/json; charset=utf-8")
        else:
            answer(conn, {"code": 404}, "not found")
    except OSError:
        pass
    finally:
        conn.close()


def expire():
    # A case may run long on a loaded machine: the fake lives as long as the
    # test that started it (which ends it itself), and only without one for
    # a fixed time.
    owner = scenario.get("owner_pid")
    until = time.monotonic() + scenario.get("lifetime_s", 120)
    while (time.monotonic() < until) if owner is None or "lifetime_s" in scenario else owner_alive(owner):
        time.sleep(1)
    os._exit(0)


def owner_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def accept_loop(sock):
    while True:
        try:
            c, _ = sock.accept()
        except InterruptedError:
            continue
        threading.Thread(target=serve, args=(c,), daemon=True).start()


if second:
    threading.Thread(target=accept_loop, args=(second,), daemon=True).start()
threading.Thread(target=expire, daemon=True).start()
accept_loop(listener)
