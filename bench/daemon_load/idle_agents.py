#!/usr/bin/env python3
"""Threads and memory of an idle daemon by agent count: for each count, a
fresh daemon (its own home, workspace and database) hires that many agents,
runs one turn on each, and idles; then its threads and resident memory are
read. The reference is the same daemon in the same run with no agent hired:
the figures are what each agent adds to it. Needs DATABASE_URL (run it
through scripts/with-postgres.sh) and a velmar binary. Standard library only.

usage: idle_agents.py VELMAR [--counts 10,100,1000] [--settle 5]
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
        time.sleep(settle)
        return threads_of(proc.pid), rss_kb(proc.pid)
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
    ap.add_argument("--settle", type=float, default=5)
    args = ap.parse_args()
    dsn = os.environ.get("DATABASE_URL")
    if not dsn:
        sys.exit("idle_agents.py: DATABASE_URL is not set (run it through scripts/with-postgres.sh)")
    base_threads, base_rss = measure(args.velmar, dsn, 0, args.settle)
    print(f"reference (no agent hired): {base_threads} threads, {base_rss / 1024:.1f} MB")
    for count in (int(c) for c in args.counts.split(",")):
        threads, rss = measure(args.velmar, dsn, count, args.settle)
        print(f"{count:5d} agents: {threads:4d} threads ({threads - base_threads:+d} over the reference), "
              f"{rss / 1024:6.1f} MB, {(rss - base_rss) / count:6.1f} KB an agent over the reference")


if __name__ == "__main__":
    main()
