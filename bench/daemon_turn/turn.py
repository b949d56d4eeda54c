#!/usr/bin/env python3
"""One daemon turn beside one terminal turn, in one run on this machine.

Both run the same stub script (each turn: one bash call of `true`, then a
text answer) on the release binary:
  - daemon: sequential POST /v1/agents/default/turn (plain JSON answer) to a
    `velmar -serve` over PostgreSQL: the median time per turn, and the
    database statements per turn from pg_stat_statements (BEGIN and COMMIT
    count as statements, as each is a round trip);
  - terminal: `velmar` reading the same number of turns from its standard
    input, less a run of one turn (its start-up): the time per turn.
Prints both and their ratio (goal: daemon / terminal <= 3). Never fails on a
figure. Run through bench/daemon_turn/run.sh (it starts the PostgreSQL with
pg_stat_statements).

--agent ceo posts to the CEO's record instead of the daemon's own
"default" runtime; --strace (needs strace) also counts, per turn, the reads
of agent records and of settings.json (openat for reading).

usage: turn.py VELMAR [--turns 200] [--rounds 3] [--agent default|ceo] [--strace]
"""
import argparse
import http.client
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def script_file(work, turns):
    replies = []
    for i in range(turns + 1):
        replies.append({"kind": "tool_use", "id": f"call_{i}", "name": "bash", "input": {"command": "true"}})
        replies.append({"kind": "text", "text": f"done {i}"})
    path = os.path.join(work, "script.json")
    with open(path, "w") as f:
        json.dump({"responses": replies}, f)
    return path


def psql(dsn, sql):
    out = subprocess.run(["psql", dsn, "-XAtqc", sql], capture_output=True, text=True, check=True)
    return out.stdout.strip()


def statements(dsn):
    # The bench's own queries are left out.
    return int(psql(dsn, "SELECT COALESCE(SUM(calls), 0) FROM pg_stat_statements "
                         "WHERE query NOT ILIKE '%pg_stat_statements%'") or 0)


def start_daemon(velmar, work, script, dsn):
    home = os.path.join(work, "home")
    ws = os.path.join(work, "ws")
    os.makedirs(home, exist_ok=True)
    os.makedirs(ws, exist_ok=True)
    env = dict(os.environ, HOME=home, DATABASE_URL=dsn)
    log = open(os.path.join(work, "daemon.log"), "w")
    proc = subprocess.Popen([velmar, "-serve", "-workspace", ws, "-provider", "stub", "-endpoint", script,
                             "-addr", "127.0.0.1:0"], env=env, stdout=log, stderr=subprocess.STDOUT,
                            stdin=subprocess.DEVNULL)
    state = os.path.join(home, ".velmar/runtime/daemon.json")
    deadline = time.time() + 60
    addr = ""
    while time.time() < deadline and not addr:
        try:
            st = json.load(open(state))
            if st.get("pid") == proc.pid:
                addr = st.get("addr", "")
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    if not addr:
        proc.kill()
        sys.exit("turn.py: the daemon did not start; see " + work)
    token = open(os.path.join(home, ".velmar/runtime/daemon.token")).read().strip()[:64]
    host, port = addr.rsplit(":", 1)
    conn = http.client.HTTPConnection(host, int(port), timeout=60)
    headers = {"Authorization": "Bearer " + token, "Content-Type": "application/json"}
    deadline = time.time() + 60
    while time.time() < deadline:
        conn.request("GET", "/v1/daemon/status", headers=headers)
        r = conn.getresponse()
        body = r.read()
        if r.status == 200 and json.loads(body).get("mcp_ready"):
            break
        time.sleep(0.05)
    return proc, conn, headers


def agent_path(conn, headers, agent):
    if agent == "default":
        return "/v1/agents/default/turn"
    conn.request("GET", "/v1/agents", headers=headers)
    r = conn.getresponse()
    listed = json.loads(r.read())
    ids = [a["id"] for a in listed if a.get("class") == agent]
    if not ids:
        sys.exit(f"turn.py: no agent of class {agent!r}")
    return f"/v1/agents/{ids[0]}/turn"


def file_reads(trace):
    """(agent record reads, settings reads) in an strace -e openat output."""
    records = settings = 0
    for line in open(trace):
        m = re.search(r'openat\([^"]*"([^"]+)", ([A-Z_|]+)', line)
        if not m or "O_WRONLY" in m.group(2) or "O_RDWR" in m.group(2):
            continue
        path = m.group(1)
        if re.search(r"/\.velmar/agents/[^/]+\.json$", path):
            records += 1
        elif path.endswith("/.velmar/settings.json"):
            settings += 1
    return records, settings


def daemon_round(velmar, turns, dsn, agent="default", trace=False):
    work = tempfile.mkdtemp(prefix="velmar-turn.")
    script = script_file(work, turns + 1)
    proc, conn, headers = start_daemon(velmar, work, script, dsn)
    path = agent_path(conn, headers, agent)

    def turn(i):
        nonlocal conn
        try:
            conn.request("POST", path, body=json.dumps({"input": f"turn {i}"}),
                         headers=headers)
            r = conn.getresponse()
        except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
            # The server closed the idle keep-alive connection (5 s) while
            # the bench read its figures: once more on a new one.
            conn = http.client.HTTPConnection(conn.host, conn.port, timeout=60)
            conn.request("POST", path, body=json.dumps({"input": f"turn {i}"}),
                         headers=headers)
            r = conn.getresponse()
        body = r.read()
        if r.status != 200:
            sys.exit(f"turn.py: turn {i}: {r.status} {body[:200]!r}")

    turn(0)  # the first turn opens the agent's session and warms the pools
    time.sleep(0.5)
    psql(dsn, "SELECT pg_stat_statements_reset()")
    before = statements(dsn)
    tracer = None
    if trace:
        trace_path = os.path.join(work, "openat.trace")
        tracer = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=openat", "-o", trace_path, "-p",
                                   str(proc.pid)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.0)  # attached to every thread
    times = []
    for i in range(1, turns + 1):
        t0 = time.perf_counter()
        turn(i)
        times.append(time.perf_counter() - t0)
    time.sleep(1.0)  # work a turn leaves behind (drain passes, marks) lands
    per_turn = (statements(dsn) - before) / turns
    reads = None
    if tracer:
        tracer.terminate()
        tracer.wait(30)
        records, settings = file_reads(trace_path)
        reads = (records / turns, settings / turns)
    top = psql(dsn, "SELECT calls, left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
                    "WHERE query NOT ILIKE '%pg_stat_statements%' ORDER BY calls DESC LIMIT 12")
    proc.terminate()
    proc.wait(60)
    return statistics.median(times), per_turn, top, reads


def terminal_run(velmar, turns):
    work = tempfile.mkdtemp(prefix="velmar-term.")
    script = script_file(work, turns + 1)
    home = os.path.join(work, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home)
    env.pop("DATABASE_URL", None)
    lines = "".join(f"turn {i}\n" for i in range(turns))
    t0 = time.perf_counter()
    subprocess.run([velmar, "-provider", "stub", "-endpoint", script, "-session-dir", os.path.join(work, "s"),
                    "-workspace", work], input=lines, text=True, env=env, capture_output=True, check=True)
    return time.perf_counter() - t0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("velmar")
    ap.add_argument("--turns", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--agent", default="default", help='"default" or the class of an agent record ("ceo")')
    ap.add_argument("--strace", action="store_true", help="count record and settings reads per turn")
    args = ap.parse_args()
    if args.strace and not shutil.which("strace"):
        sys.exit("turn.py: --strace needs strace")
    dsn = os.environ.get("DATABASE_URL")
    if not dsn:
        sys.exit("turn.py: DATABASE_URL is not set")
    psql(dsn, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
    ratios, daemon_ms, term_ms, stmts, reads = [], [], [], [], []
    top = ""
    for _ in range(args.rounds):
        # Interleaved, so both sides see the same machine load.
        d, s, top, r = daemon_round(args.velmar, args.turns, dsn, args.agent, args.strace)
        if r:
            reads.append(r)
        t = (terminal_run(args.velmar, args.turns + 1) - terminal_run(args.velmar, 1)) / args.turns
        daemon_ms.append(d * 1000)
        term_ms.append(max(t, 1e-6) * 1000)
        stmts.append(s)
        ratios.append(d / max(t, 1e-6))
    print(json.dumps({
        "turns_per_round": args.turns, "rounds": args.rounds,
        "daemon_turn_ms_median": round(statistics.median(daemon_ms), 2),
        "terminal_turn_ms_median": round(statistics.median(term_ms), 2),
        "ratio_daemon_over_terminal": round(statistics.median(ratios), 1),
        "statements_per_turn": round(statistics.median(stmts), 1),
        "agent": args.agent,
        **({"record_reads_per_turn": round(statistics.median(r[0] for r in reads), 2),
            "settings_reads_per_turn": round(statistics.median(r[1] for r in reads), 2)} if reads else {}),
    }))
    print("most called statements of the last round:\n" + top)


if __name__ == "__main__":
    main()
