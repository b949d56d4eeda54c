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
Prints both and their ratio (goal: daemon / terminal <= 3). Then the
drain: one agent busy with a long turn while --drain turns are queued
behind it; the queued turns per second from the end of the long turn until
the queue is empty, beside a bare claim-and-finish loop over a table of the
same number of rows (`SELECT ... FOR UPDATE SKIP LOCKED` marking the row
running, then an UPDATE marking it done: two round trips a row, through one
psql session) in the same round (goal: >= 0.3x). Never fails on a figure. Run through bench/daemon_turn/run.sh (it starts the PostgreSQL with
pg_stat_statements).

--agent ceo posts to the CEO's record instead of the daemon's own
"default" runtime; --strace (needs strace) also counts, per turn, the reads
of agent records and of settings.json (openat for reading).

usage: turn.py VELMAR [--turns 200] [--rounds 3] [--agent default|ceo] [--strace]
                     [--drain 50]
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


drain_top = ""


def drain_round(velmar, dsn, n):
    """Queued turns per second drained by one agent, beside the bare loop."""
    work = tempfile.mkdtemp(prefix="velmar-drain.")
    replies = [{"kind": "tool_use", "id": "warm", "name": "bash", "input": {"command": "true"}},
               {"kind": "text", "text": "warm"},
               {"kind": "tool_use", "id": "long", "name": "bash", "input": {"command": "sleep 3"}},
               {"kind": "text", "text": "long done"}]
    for i in range(n):
        replies.append({"kind": "tool_use", "id": f"q_{i}", "name": "bash", "input": {"command": "true"}})
        replies.append({"kind": "text", "text": f"queued {i}"})
    script = os.path.join(work, "script.json")
    with open(script, "w") as f:
        json.dump({"responses": replies}, f)
    proc, conn, headers = start_daemon(velmar, work, script, dsn)
    path = "/v1/agents/default/turn"

    def post(c, body):
        c.request("POST", path, body=json.dumps(body), headers=headers)
        r = c.getresponse()
        return r.status, r.read()

    post(conn, {"input": "warm"})
    long_done = []

    def long_turn():
        c = http.client.HTTPConnection(conn.host, conn.port, timeout=60)
        post(c, {"input": "long"})
        long_done.append(time.perf_counter())

    import threading
    t = threading.Thread(target=long_turn)
    t.start()
    # The long turn (3 s) has started well before this; every post below
    # must find the agent busy, which the receipt shows.
    time.sleep(0.5)
    for i in range(n):
        status, body = post(conn, {"input": f"queued {i}"})
        if status != 200 or b'"queued":true' not in body:
            sys.exit(f"turn.py: drain: turn {i} was not queued: {status} {body[:200]!r}")
    # Counted from here: the long turn's end and the drain.
    psql(dsn, "SELECT pg_stat_statements_reset()")
    before = statements(dsn)
    t.join()
    polls = 0  # each is one statement of the count, taken off below
    while True:
        conn.request("GET", "/v1/agents/default/turn-queue", headers=headers)
        r = conn.getresponse()
        polls += 1
        if json.loads(r.read()) == []:
            break
        time.sleep(0.05)
    daemon_rate = n / (time.perf_counter() - long_done[0])
    time.sleep(1.0)  # work a turn leaves behind lands
    drain_statements = (statements(dsn) - before - polls) / n
    global drain_top
    drain_top = psql(dsn, "SELECT calls, left(regexp_replace(query, '\\s+', ' ', 'g'), 90) FROM pg_stat_statements "
                          "WHERE query NOT ILIKE '%pg_stat_statements%' ORDER BY calls DESC LIMIT 12")
    proc.terminate()
    proc.wait(60)

    # The bare loop: the same number of rows, claimed and finished one at a time.
    table = "bench_bare_queue"
    psql(dsn, f"DROP TABLE IF EXISTS {table}; CREATE TABLE {table} (id BIGSERIAL PRIMARY KEY, "
              f"agent_id TEXT NOT NULL, status TEXT NOT NULL, priority INT NOT NULL DEFAULT 0, "
              f"created_at BIGINT NOT NULL); INSERT INTO {table} (agent_id, status, created_at) "
              f"SELECT 'a', 'queued', g FROM generate_series(1, {n}) g")
    loop = []
    for _ in range(n):
        loop.append(f"WITH c AS (SELECT id FROM {table} WHERE agent_id = 'a' AND status = 'queued' "
                    f"ORDER BY priority DESC, created_at ASC, id ASC LIMIT 1 FOR UPDATE SKIP LOCKED) "
                    f"UPDATE {table} q SET status = 'running' FROM c WHERE q.id = c.id RETURNING q.id;")
        loop.append(f"UPDATE {table} SET status = 'completed' WHERE id = (SELECT id FROM {table} "
                    f"WHERE agent_id = 'a' AND status = 'running' ORDER BY id LIMIT 1);")
    t0 = time.perf_counter()
    subprocess.run(["psql", dsn, "-XAtq"], input="\n".join(loop), capture_output=True, text=True, check=True)
    bare_rate = n / (time.perf_counter() - t0)
    psql(dsn, f"DROP TABLE {table}")
    return daemon_rate, bare_rate, drain_statements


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
    ap.add_argument("--drain", type=int, default=50, help="queued turns in the drain figure (0: none; at most 50)")
    args = ap.parse_args()
    if args.strace and not shutil.which("strace"):
        sys.exit("turn.py: --strace needs strace")
    dsn = os.environ.get("DATABASE_URL")
    if not dsn:
        sys.exit("turn.py: DATABASE_URL is not set")
    psql(dsn, "CREATE EXTENSION IF NOT EXISTS pg_stat_statements")
    ratios, daemon_ms, term_ms, stmts, reads = [], [], [], [], []
    drain_rates, bare_rates, drain_ratios, drain_stmts = [], [], [], []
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
        if args.drain > 0:
            dr, br, ds = drain_round(args.velmar, dsn, min(args.drain, 50))
            drain_stmts.append(ds)
            drain_rates.append(dr)
            bare_rates.append(br)
            drain_ratios.append(dr / br)
    print(json.dumps({
        "turns_per_round": args.turns, "rounds": args.rounds,
        "daemon_turn_ms_median": round(statistics.median(daemon_ms), 2),
        "terminal_turn_ms_median": round(statistics.median(term_ms), 2),
        "ratio_daemon_over_terminal": round(statistics.median(ratios), 1),
        "statements_per_turn": round(statistics.median(stmts), 1),
        "agent": args.agent,
        **({"drain_turns_per_s_median": round(statistics.median(drain_rates), 1),
            "bare_claim_loop_per_s_median": round(statistics.median(bare_rates), 1),
            "ratio_drain_over_bare": round(statistics.median(drain_ratios), 2),
            "drain_statements_per_turn": round(statistics.median(drain_stmts), 1)} if drain_rates else {}),
        **({"record_reads_per_turn": round(statistics.median(r[0] for r in reads), 2),
            "settings_reads_per_turn": round(statistics.median(r[1] for r in reads), 2)} if reads else {}),
    }))
    print("most called statements of the last round:\n" + top)
    if drain_top:
        print("most called statements of the last drain:\n" + drain_top)


if __name__ == "__main__":
    main()
