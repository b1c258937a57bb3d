#!/usr/bin/env python3
"""Hostile clients against a real parvolane-server, and what a legitimate client gets meanwhile.

Loopback only: the attackers bind to 127.0.x.y source addresses, which Linux routes to the loopback device.
Every attack is bounded in connections and time. The server runs with its default settings (argon2id at its
default cost) over SQLite in a temporary folder.

Usage: server/tests/attacks.py [SERVER_BINARY]   (default build/release/server/parvolane-server)
       ATTACKS=logins,spread,slowloris,registration to run only some.
"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/release/server/parvolane-server"
ONLY = set(filter(None, os.environ.get("ATTACKS", "").split(",")))


def request(port, method, path, body=None, source="127.0.0.1", token=None, timeout=30):
    """One request on a fresh connection: (status, headers, body, seconds); status 0 when none came."""
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    except OSError:
        return 0, {}, b"", time.monotonic() - start
    data = body.encode() if body is not None else b""
    head = f"{method} {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
    if token:
        head += f"Authorization: Bearer {token}\r\n"
    if body is not None:
        head += f"Content-Type: application/json\r\nContent-Length: {len(data)}\r\n"
    try:
        s.sendall(head.encode() + b"\r\n" + data)
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    except OSError:
        raw = b""
    finally:
        s.close()
    seconds = time.monotonic() - start
    if not raw.startswith(b"HTTP/1.1 ") or b"\r\n\r\n" not in raw:
        return 0, {}, b"", seconds
    top, rest = raw.split(b"\r\n\r\n", 1)
    lines = top.decode().split("\r\n")
    headers = {k.lower(): v.strip() for k, v in (line.split(":", 1) for line in lines[1:])}
    return int(lines[0][9:12]), headers, rest, seconds


def credentials(email, password):
    return json.dumps({"email": email, "password": password, "deviceName": "Attack device"})


def parallel(jobs):
    results = [None] * len(jobs)

    def run(i, job):
        results[i] = job()

    threads = [threading.Thread(target=run, args=(i, j)) for i, j in enumerate(jobs)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def tally(statuses):
    counts = {}
    for s in statuses:
        counts[s] = counts.get(s, 0) + 1
    return ", ".join(f"{n} × {s or 'no answer'}" for s, n in sorted(counts.items()))


class Server:
    def __init__(self, extra=()):
        self.dir = tempfile.mkdtemp(prefix="parvolane-attacks-")
        limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]

        def more_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        self.proc = subprocess.Popen(
            [BIN, "--data", self.dir + "/data", "--listen", "127.0.0.1:0", "--access-log", "off", *extra],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, preexec_fn=more_files)
        line = self.proc.stdout.readline()
        self.port = int(line.rsplit(":", 1)[1])

    def register(self, email, source="127.0.0.1"):
        status, _, body, _ = request(self.port, "POST", "/auth/register", credentials(email, "password1"), source)
        assert status == 200, (status, body)
        return json.loads(body)["token"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        subprocess.run(["rm", "-rf", self.dir])


def attack_logins():
    """100 simultaneous logins to one account from one address, 99 wrong and 1 right."""
    server = Server()
    server.register("victim@band.example")
    server.register("member@band.example", "127.0.0.9")
    jobs = [lambda i=i: request(server.port, "POST", "/auth/login",
                                credentials("victim@band.example", "password1" if i == 99 else f"wrong{i}"))[0]
            for i in range(100)]
    legit = []
    t = threading.Thread(target=lambda: legit.append(request(
        server.port, "POST", "/auth/login", credentials("member@band.example", "password1"), "127.0.0.9")))
    t.start()
    statuses = parallel(jobs)
    t.join()
    server.stop()
    print("1. 100 parallel logins to one account from one address (99 wrong, 1 right)")
    print(f"   attacker: {tally(statuses)} (checked: {sum(s in (200, 401) for s in statuses)})")
    print(f"   legitimate login of another account meanwhile: {legit[0][0]} in {legit[0][3]:.2f} s")


def attack_spread():
    """One wrong guess each from 25 addresses; then the owner from a known and from a new address."""
    server = Server()
    server.register("victim@band.example")
    assert request(server.port, "POST", "/auth/login", credentials("victim@band.example", "password1"),
                   "127.0.0.2")[0] == 200
    statuses = [request(server.port, "POST", "/auth/login", credentials("victim@band.example", "guess"),
                        f"127.0.1.{i}")[0] for i in range(1, 26)]
    known = request(server.port, "POST", "/auth/login", credentials("victim@band.example", "password1"),
                    "127.0.0.2")
    fresh = request(server.port, "POST", "/auth/login", credentials("victim@band.example", "password1"),
                    "127.0.3.3")
    server.stop()
    print("2. one wrong guess from each of 25 addresses")
    print(f"   attacker: {tally(statuses)}")
    print(f"   owner from a known address: {known[0]}; from a new address: {fresh[0]}"
          f" (Retry-After {fresh[1].get('retry-after', '-')} s)")


def attack_slowloris(seconds=30):
    """1,200 connections from 12 addresses sending one header line every 10 s, for `seconds`."""
    server = Server()
    resource.setrlimit(resource.RLIMIT_NOFILE, (resource.getrlimit(resource.RLIMIT_NOFILE)[1],) * 2)
    socks = []
    for a in range(1, 13):
        for _ in range(100):
            try:
                s = socket.create_connection(("127.0.0.1", server.port), timeout=2,
                                             source_address=(f"127.0.4.{a}", 0))
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n")
                socks.append(s)
            except OSError:
                pass
    opened = len(socks)
    stop = time.monotonic() + seconds
    legit = []
    next_line = time.monotonic() + 10
    while time.monotonic() < stop:
        legit.append(request(server.port, "GET", "/healthz", source="127.0.5.1", timeout=5))
        if time.monotonic() >= next_line:
            for s in list(socks):
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                except OSError:
                    socks.remove(s)
            next_line += 10
        time.sleep(2.5)
    alive = 0
    for s in socks:
        try:
            s.sendall(b"X-Slow: 1\r\n")
            alive += 1
        except OSError:
            pass
        s.close()
    server.stop()
    ok = sum(r[0] == 200 for r in legit)
    print(f"3. slow request heads: {opened} connections from 12 addresses, a header line every 10 s, {seconds} s")
    print(f"   legitimate GET /healthz every 2.5 s (5 s time-out): {ok} of {len(legit)} answered 200;"
          f" slowest {max(r[3] for r in legit):.2f} s; slow connections still open at the end: {alive}")


def attack_registration(seconds=20):
    """200 connections from 4 addresses registering for `seconds`; a member logs in every second."""
    server = Server()
    server.register("member@band.example", "127.0.0.9")
    stop = time.monotonic() + seconds
    made = []
    counter = iter(range(10 ** 9))
    lock = threading.Lock()

    def flood(address):
        while time.monotonic() < stop:
            with lock:
                n = next(counter)
            made.append(request(server.port, "POST", "/auth/register",
                                credentials(f"flood{n}@band.example", "password1"), address)[0])

    threads = [threading.Thread(target=flood, args=(f"127.0.6.{i % 4 + 1}",)) for i in range(200)]
    for t in threads:
        t.start()
    logins = []
    while time.monotonic() < stop:
        logins.append(request(server.port, "POST", "/auth/login", credentials("member@band.example", "password1"),
                              "127.0.0.9", timeout=10))
        time.sleep(1)
    for t in threads:
        t.join()
    server.stop()
    print(f"4. registration flood: 200 connections from 4 addresses for {seconds} s")
    print(f"   attacker: {tally(made)} (accounts made: {made.count(200)})")
    print(f"   legitimate logins meanwhile: {tally(r[0] for r in logins)};"
          f" slowest {max(r[3] for r in logins):.2f} s")


for name, attack in [("logins", attack_logins), ("spread", attack_spread), ("slowloris", attack_slowloris),
                     ("registration", attack_registration)]:
    if not ONLY or name in ONLY:
        attack()
