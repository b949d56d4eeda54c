#!/usr/bin/env python3
"""The daemon under a long load: N agents, C clients posting turns, S open
event streams, for D seconds; then the queues drain and the daemon idles.
Prints the daemon's resident memory over time, the turns completed, and the
growth per completed turn after the first minute (the level a bounded daemon
keeps). Needs DATABASE_URL (scripts/with-postgres.sh sets one) and a velmar
binary. Standard library only.

The idle phase lasts two minutes by default: an agent lets go of its
history after a minute without a turn, and once all have, the daemon hands
its free memory back.

usage: load.py VELMAR [--seconds 300] [--agents 50] [--clients 20]
               [--streams 200] [--idle 120] [--sample 10]
"""
import argparse
import http.client
import itertools
import json
import os
import random
import selectors
import socket
import subprocess
import sys
import tempfile
import threading
import time


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0


class Client:
    def __init__(self, addr, token):
        host, port = addr.rsplit(":", 1)
        self.host, self.port = host, int(port)
        self.headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
        self.conn = None

    def call(self, method, path, body=None, timeout=120):
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
                data = None if body is None else json.dumps(body)
                self.conn.request(method, path, body=data, headers=self.headers)
                resp = self.conn.getresponse()
                text = resp.read()
                return resp.status, text
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt == 1:
                    raise
        return 0, b""


def open_streams(addr, token, n, stop, counts):
    """n GET /v1/events streams on one selector thread; counts bytes read."""
    host, port = addr.rsplit(":", 1)
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.create_connection((host, int(port)))
        s.sendall(
            (f"GET /v1/events HTTP/1.1\r\nHost: {addr}\r\nAuthorization: Bearer {token}\r\n"
             "Accept: text/event-stream\r\n\r\n").encode())
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        socks.append(s)
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.5):
            try:
                data = key.fileobj.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                counts["closed"] += 1
                continue
            counts["bytes"] += len(data)
    for s in socks:
        s.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmar")
    ap.add_argument("--seconds", type=int, default=300)
    ap.add_argument("--agents", type=int, default=50)
    ap.add_argument("--clients", type=int, default=20)
    ap.add_argument("--streams", type=int, default=200)
    ap.add_argument("--idle", type=int, default=120)
    ap.add_argument("--sample", type=int, default=10)
    ap.add_argument("--wrapper", default="", help="a command put before the daemon's (heaptrack -o FILE)")
    ap.add_argument("--scenarios", type=int, default=800, help="replies of each kind in each agent's stub script")
    args = ap.parse_args()
    dsn = os.environ.get("DATABASE_URL")
    if not dsn:
        sys.exit("load.py: DATABASE_URL is not set (run it through scripts/with-postgres.sh)")

    work = tempfile.mkdtemp(prefix="velmar-load.")
    home = os.path.join(work, "home")
    workspace = os.path.join(work, "ws")
    os.makedirs(home)
    os.makedirs(workspace)
    # One shared list of replies, a bash call around a short sleep, then a
    # text, over and over: concurrent turns take them in turn, so a turn
    # makes about one tool call and always ends with a text.
    script = os.path.join(work, "script.json")
    replies = []
    for i in range(args.scenarios):
        replies.append({"kind": "tool_use", "id": f"call_{i}", "name": "bash",
                        "input": {"command": "sleep 0.05; echo ok"}})
        replies.append({"kind": "text", "text": f"done {i}"})
    with open(script, "w") as f:
        json.dump({"responses": replies}, f)
    env = dict(os.environ, HOME=home)
    log = open(os.path.join(work, "daemon.log"), "w")
    proc = subprocess.Popen(
        args.wrapper.split() + [args.velmar, "-serve", "-workspace", workspace, "-provider", "stub", "-endpoint", script,
         "-addr", "127.0.0.1:0"], env=env, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    state_path = os.path.join(home, ".velmar/runtime/daemon.json")
    addr = ""
    pid = proc.pid
    deadline = time.time() + 300
    while time.time() < deadline and not addr:
        try:
            st = json.load(open(state_path))
            # Behind a wrapper the daemon is the wrapper's child.
            if st.get("pid") == proc.pid or (args.wrapper and st.get("pid")):
                addr = st.get("addr", "")
                pid = st["pid"]
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    if not addr:
        proc.kill()
        sys.exit("load.py: the daemon did not start; see " + work)
    token = open(os.path.join(home, ".velmar/runtime/daemon.token")).read().strip()[:64]
    admin = Client(addr, token)
    deadline = time.time() + 60
    while time.time() < deadline:
        status, body = admin.call("GET", "/v1/daemon/status")
        if status == 200 and json.loads(body).get("mcp_ready"):
            break
        time.sleep(0.05)
    status, body = admin.call("GET", "/v1/agents")
    agents = [a["id"] for a in json.loads(body)] + ["default"]
    while len(agents) < args.agents:
        status, body = admin.call("POST", "/v1/agents", {"name": f"Load{len(agents):02d}", "class": "developer"})
        if status // 100 != 2:
            sys.exit(f"load.py: hiring an agent: {status} {body[:200]!r}")
        agents.append(json.loads(body)["id"])

    stop = threading.Event()
    stream_counts = {"bytes": 0, "closed": 0}
    streamer = threading.Thread(target=open_streams, args=(addr, token, args.streams, stop, stream_counts))
    streamer.start()
    stats = {"done": 0, "queued": 0, "full": 0, "other": 0}
    other_seen = {}
    lock = threading.Lock()

    counter = itertools.count()

    def client_loop(seed):
        rng = random.Random(seed)
        c = Client(addr, token)
        while not stop.is_set():
            with lock:
                n = next(counter)
            agent = rng.choice(agents)
            try:
                status, body = c.call("POST", f"/v1/agents/{agent}/turn", {"input": f"turn {n}"})
            except (OSError, http.client.HTTPException):
                status, body = 0, b""
            with lock:
                if status == 200:
                    stats["queued" if b'"queued":true' in body else "done"] += 1
                elif status == 422:
                    stats["full"] += 1
                else:
                    stats["other"] += 1
                    other_seen.setdefault(status, body[:200])

    clients = [threading.Thread(target=client_loop, args=(i,)) for i in range(args.clients)]
    started = time.time()
    for t in clients:
        t.start()
    samples = []

    def sample(phase):
        status, body = admin.call("GET", "/v1/daemon/status")
        st = json.loads(body) if status == 200 else {}
        row = {"t": round(time.time() - started), "phase": phase, "rss_kb": rss_kb(pid),
               "threads": threads_of(pid), "active_runs": st.get("active_runs"),
               "queued_now": st.get("queued_turns"), **stats}
        samples.append(row)
        print(json.dumps(row), flush=True)

    while time.time() - started < args.seconds:
        time.sleep(args.sample)
        sample("load")
    stop.set()
    for t in clients:
        t.join()
    # The queued turns drain.
    deadline = time.time() + 600
    while time.time() < deadline:
        status, body = admin.call("GET", "/v1/daemon/status")
        st = json.loads(body) if status == 200 else {}
        if st.get("queued_turns") == 0 and st.get("active_runs") == 0:
            break
        time.sleep(1)
    sample("drained")
    streamer.join()
    idle_start = time.time()
    while time.time() - idle_start < args.idle:
        time.sleep(args.sample)
        sample("idle")
    os.kill(pid, 15)
    try:
        proc.wait(60)
    except subprocess.TimeoutExpired:
        proc.kill()

    first_minute = next((s for s in samples if s["t"] >= 60), samples[0])
    end = samples[-1]
    peak = max(s["rss_kb"] for s in samples)
    turns_after = (end["done"] + end["queued"]) - (first_minute["done"] + first_minute["queued"])
    growth = end["rss_kb"] - first_minute["rss_kb"]
    print(json.dumps({
        "agents": len(agents), "clients": args.clients, "streams": args.streams, "seconds": args.seconds,
        "turns_immediate": end["done"], "turns_queued": end["queued"], "queue_full": end["full"],
        "other_status": end["other"],
        "other_examples": {str(k): v.decode("utf-8", "replace") for k, v in other_seen.items()},
        "stream_bytes": stream_counts["bytes"],
        "rss_after_first_minute_mb": round(first_minute["rss_kb"] / 1024, 1),
        "rss_peak_mb": round(peak / 1024, 1),
        "rss_end_idle_mb": round(end["rss_kb"] / 1024, 1),
        "growth_after_first_minute_mb": round(growth / 1024, 1),
        "growth_per_turn_after_first_minute_kb": round(growth / turns_after, 2) if turns_after > 0 else None,
        "work_dir": work,
    }), flush=True)


if __name__ == "__main__":
    main()
