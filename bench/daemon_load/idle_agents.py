#!/usr/bin/env python3
"""Threads and memory of an idle daemon by agent count: for each count, a
fresh daemon (its own home, workspace and database) hires that many agents,
runs one turn on each, and idles; then its threads and resident memory are
read. The reference is the same daemon in the same run with no agent hired:
the figures are what each agent adds to it. Needs DATABASE_URL (run it
through scripts/with-postgres.sh) and a velmar binary. Standard library only.
--settle takes one or more times (seconds after the last turn, ascending):
the figures are read at each, so one run shows an agent both just after its
turn and after it let go of its memory (60 s idle; --settle 5,70).

usage: idle_agents.py VELMAR [--counts 10,100,1000] [--settle 5[,70]]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from load import Client, rss_kb, threads_of  # noqa: E402


def fresh_database(dsn, name):
    subprocess.run(["psql", dsn, "-qc", f'CREATE DATABASE "{name}"'], check=True, stdout=subprocess.DEVNULL)
    u = urllib.parse.urlsplit(dsn)
    return urllib.parse.urlunsplit((u.scheme, u.netloc, "/" + name, u.query, u.fragment))


def measure(velmar, dsn, count, settle):
    work = tempfile.mkdtemp(prefix="velmar-idle.")
    home, ws = os.path.join(work, "home"), os.path.join(work, "ws")
    os.makedirs(home)
    os.makedirs(ws)
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"responses": [{"kind": "text", "text": "ok"}]}, f)
    env = dict(os.environ, HOME=home, DATABASE_URL=fresh_database(dsn, f"idle_{count}_{os.getpid()}"))
    log = open(os.path.join(work, "daemon.log"), "w")
    proc = subprocess.Popen([velmar, "-serve", "-workspace", ws, "-provider", "stub", "-endpoint", script,
                             "-addr", "127.0.0.1:0"], env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    try:
        state_path = os.path.join(home, ".velmar/runtime/daemon.json")
        addr, deadline = "", time.time() + 120
        while time.time() < deadline and not addr:
            try:
                st = json.load(open(state_path))
                if st.get("pid") == proc.pid:
                    addr = st.get("addr", "")
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        if not addr:
            sys.exit("idle_agents.py: the daemon did not start; see " + work)
        token = open(os.path.join(home, ".velmar/runtime/daemon.token")).read().strip()[:64]
        admin = Client(addr, token)
        for i in range(count):
            status, body = admin.call("POST", "/v1/agents", {"name": f"Idle{i:04d}", "class": "developer"})
            if status // 100 != 2:
                sys.exit(f"idle_agents.py: hiring an agent: {status} {body[:200]!r}")
            agent = json.loads(body)["id"]
            status, body = admin.call("POST", f"/v1/agents/{agent}/turn", {"input": "hello"})
            if status != 200:
                sys.exit(f"idle_agents.py: a turn: {status} {body[:200]!r}")
        figures, start = [], time.time()
        for at in settle:
            time.sleep(max(0.0, start + at - time.time()))
            figures.append((threads_of(proc.pid), rss_kb(proc.pid)))
        return figures
    finally:
        proc.terminate()
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmar")
    ap.add_argument("--counts", default="10,100,1000")
    ap.add_argument("--settle", default="5", help="seconds after the last turn, comma-separated")
    args = ap.parse_args()
    dsn = os.environ.get("DATABASE_URL")
    if not dsn:
        sys.exit("idle_agents.py: DATABASE_URL is not set (run it through scripts/with-postgres.sh)")
    settle = sorted(float(t) for t in args.settle.split(","))
    reference = measure(args.velmar, dsn, 0, settle)
    for at, (threads, rss) in zip(settle, reference):
        print(f"reference (no agent hired), {at:g} s: {threads} threads, {rss / 1024:.1f} MB")
    for count in (int(c) for c in args.counts.split(",")):
        for at, (threads, rss), (base_threads, base_rss) in zip(settle, measure(args.velmar, dsn, count, settle),
                                                                 reference):
            print(f"{count:5d} agents, {at:g} s: {threads:4d} threads ({threads - base_threads:+d} over the "
                  f"reference), {rss / 1024:6.1f} MB, {(rss - base_rss) / count:6.1f} KB an agent over the reference")

if __name__ == "__main__":
    main()
