#!/usr/bin/python3
"""A scripted release service (and daemon update route) on 127.0.0.1 for the updater's tests.

release_server.py ROUTES_JSON LOG_FILE   prints its port on stdout, then serves.

ROUTES_JSON is read again at every request: {path: rule}, the path without its
query. Rule keys (all optional):
  status          answer status (200)
  body            body text, or body_file: a file whose bytes are the body
  length          false: no Content-Length (the body ends with the connection);
                  a number: announce that many bytes whatever is sent
  cut_after       send only this many body bytes, then close
  stall_after     send this many body bytes, then send nothing for 60 s
  location        a Location header (for redirects)
  gate_after      send this many body bytes, then the rest once the file named by
                  gate_file exists (at most 60 s later; a test holds a download midway)
Unknown paths answer 404. Each request appends one JSON line to LOG_FILE:
{"path", "query", "headers"}.
"""
import json
import os
import socket
import sys
import threading
import time
import urllib.parse

routes_path, log_path = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()


def serve(conn):
    try:
        conn.settimeout(30)
        raw = b""
        while b"\r\n\r\n" not in raw:
            chunk = conn.recv(65536)
            if not chunk:
                return
            raw += chunk
        head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        target = head[0].split(" ")[1] if len(head[0].split(" ")) > 1 else "/"
        parts = urllib.parse.urlsplit(target)
        headers = {}
        for line in head[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        with log_lock, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"path": parts.path, "query": parts.query, "headers": headers}) + "\n")
        with open(routes_path, encoding="utf-8") as f:
            routes = json.load(f)
        rule = routes.get(parts.path)
        if rule is None:
            rule = {"status": 404, "body": "not found"}
        if "body_file" in rule:
            with open(rule["body_file"], "rb") as f:
                body = f.read()
        else:
            body = rule.get("body", "").encode("utf-8")
        status = rule.get("status", 200)
        lines = ["HTTP/1.1 %d X" % status, "Connection: close"]
        length = rule.get("length", True)
        if length is True:
            lines.append("Content-Length: %d" % len(body))
        elif length is not False:
            lines.append("Content-Length: %s" % length)
        if "location" in rule:
            lines.append("Location: " + rule["location"])
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        if "cut_after" in rule:
            conn.sendall(body[:rule["cut_after"]])
            return
        if "stall_after" in rule:
            conn.sendall(body[:rule["stall_after"]])
            time.sleep(60)
            return
        view = memoryview(body)
        start = 0
        if "gate_after" in rule:
            conn.sendall(view[:rule["gate_after"]])
            start = rule["gate_after"]
            until = time.monotonic() + 60
            while not os.path.exists(rule["gate_file"]) and time.monotonic() < until:
                time.sleep(0.05)
        for at in range(start, len(body), 65536):
            conn.sendall(view[at:at + 65536])
    except OSError:
        pass
    finally:
        try:
            conn.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        conn.close()


listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(64)
print(listener.getsockname()[1], flush=True)
while True:
    c, _ = listener.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
