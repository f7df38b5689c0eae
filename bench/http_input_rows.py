#!/usr/bin/env python3
"""Hostile HTTP input against a running `brisendal preview` of examples/hello, measured by hand.

A measurement, not a test: each row prints what other clients got while the attack ran, and the
server's peak memory or CPU time. Start the server first, e.g.

    build/bin/brisendal preview examples/hello/.brisendal --port 3999 &
    bench/http_input_rows.py --port 3999 --pid $! declared      # nine declared bodies, none sent
    bench/http_input_rows.py --port 3999 --pid $! trickle       # one whole-budget body at 20 KiB/s
    bench/http_input_rows.py --port 3999 --pid $! chunks        # 1,000,000 one-byte chunks
    bench/http_input_rows.py --port 3999 --pid $! http10        # HTTP/1.0 with Transfer-Encoding
    bench/http_input_rows.py --port 3999 --pid $! flood         # 10,050 connections sending nothing

`trickle` declares the budget given with --budget (set the server's BRISENDAL_REQUEST_BODY_BUDGET
to it; the preview's route limit is 100 MiB). `flood` raises this script's own open-file limit.
"""
import argparse
import collections
import os
import resource
import socket
import threading
import time

MIB = 1024 * 1024


def peak_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) // 1024
    return 0


def cpu_seconds(pid):
    # The process's CPU clock (all threads, those that ended included), in nanoseconds.
    return time.clock_gettime_ns(((~pid) << 3) | 2) / 1e9


def status_of(data):
    if data.startswith(b"HTTP/1.") and len(data) >= 12:
        return int(data[9:12])
    return 0


def exchange(port, data, timeout=60.0):
    """Sends `data` on a new connection, returns (first status, everything read, closed)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        got = b""
        closed = False
        while True:
            try:
                part = s.recv(65536)
            except socket.timeout:
                break
            except ConnectionResetError:
                closed = True
                break
            if not part:
                closed = True
                break
            got += part
        return status_of(got), got, closed
    finally:
        s.close()


def small_post(port, size=1024):
    head = (f"POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
            f"Content-Type: text/plain\r\nContent-Length: {size}\r\n\r\n").encode()
    start = time.monotonic()
    status, _, _ = exchange(port, head + b"x" * size)
    return status, time.monotonic() - start


def prober(port, seconds, every, results):
    """Small POSTs from another client, one every `every` seconds (or right after a slower one)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        status, took = small_post(port)
        results.append((status, took))
        time.sleep(max(0.0, every - took))


def report_probes(results):
    counts = collections.Counter(status for status, _ in results)
    worst = max((took for _, took in results), default=0.0)
    print(f"  other clients' POSTs: {dict(counts)} (slowest {worst:.2f} s)")


def row_declared(args):
    """Nine connections declare 5 x 100 MiB and 4 x 4 MiB, send no body byte, reconnect after each answer."""
    stop = threading.Event()
    answers = collections.Counter()

    def holder(length):
        while not stop.is_set():
            head = (f"POST /visits HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
                    f"Content-Length: {length}\r\n\r\n").encode()
            try:
                s = socket.create_connection(("127.0.0.1", args.port))
                s.settimeout(1.0)
                s.sendall(head)
                got = b""
                while not stop.is_set():
                    try:
                        part = s.recv(4096)
                    except socket.timeout:
                        continue
                    if not part:
                        break
                    got += part
                answers[status_of(got)] += 1
                s.close()
            except OSError:
                time.sleep(0.1)

    threads = [threading.Thread(target=holder, args=(100 * MIB,)) for _ in range(5)]
    threads += [threading.Thread(target=holder, args=(4 * MIB,)) for _ in range(4)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    results = []
    prober(args.port, args.seconds, 2.0, results)
    stop.set()
    for t in threads:
        t.join()
    report_probes(results)
    print(f"  holders' answers: {dict(answers)}; server peak {peak_mib(args.pid)} MiB")


def row_trickle(args):
    """One connection declares the whole budget and trickles 20 KiB/s."""
    s = socket.create_connection(("127.0.0.1", args.port))
    s.sendall((f"POST /visits HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
               f"Content-Length: {args.budget}\r\n\r\n").encode())
    stop = threading.Event()
    sent = [0]

    def trickle():
        piece = b"t" * 2048
        while not stop.is_set():
            try:
                s.sendall(piece)
            except OSError:
                return
            sent[0] += len(piece)
            time.sleep(0.1)

    t = threading.Thread(target=trickle)
    t.start()
    time.sleep(0.5)
    results = []
    prober(args.port, args.seconds, args.seconds / 8, results)
    stop.set()
    t.join()
    s.close()
    report_probes(results)
    print(f"  trickled {sent[0] / 1e6:.2f} MB; server peak {peak_mib(args.pid)} MiB")


def chunked(body_size, chunk):
    parts = []
    for at in range(0, body_size, chunk):
        n = min(chunk, body_size - at)
        parts.append(b"%x\r\n" % n + b"c" * n + b"\r\n")
    return b"".join(parts) + b"0\r\n\r\n"


def row_chunks(args):
    """The same 1,000,000-byte body in 64 KiB chunks and in one-byte chunks: server CPU for each."""
    head = (b"POST /visits HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: text/plain\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    exchange(args.port, head + chunked(1_000_000, 64 * 1024))  # the isolate machinery warmed up
    for name, chunk in (("64 KiB chunks", 64 * 1024), ("one-byte chunks", 1)):
        body = chunked(1_000_000, chunk)
        before = cpu_seconds(args.pid)
        status, _, _ = exchange(args.port, head + body, timeout=120)
        used = cpu_seconds(args.pid) - before
        print(f"  {name}: {len(body) / 1e6:.1f} MB on the wire, status {status}, server CPU {used:.3f} s")


def row_http10(args):
    """HTTP/1.0 with Transfer-Encoding: chunked and keep-alive, then a second request."""
    data = (b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
            b"GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
    status, got, closed = exchange(args.port, data, timeout=5)
    answers = int(got.startswith(b"HTTP/1.")) + got.count(b"\nHTTP/1.")
    print(f"  first status {status}, {answers} answer(s), closed by the server: {closed}")


def row_flood(args):
    """10,050 connections opened at once, sending nothing; then /health from a new connection."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.connections + 100
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    held = []
    failed = 0
    for _ in range(args.connections):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", args.port))
            held.append(s)
        except OSError:
            failed += 1
            s.close()
    time.sleep(1.0)
    for attempt in range(3):
        start = time.monotonic()
        try:
            status, _, _ = exchange(args.port, b"GET /health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                                    timeout=10)
        except OSError as e:
            status = str(e)
        print(f"  /health while {len(held)} connections are held: {status} after {time.monotonic() - start:.3f} s")
    closed = 0
    for s in held:
        try:
            if s.recv(1) == b"":
                closed += 1
        except BlockingIOError:
            pass
        except OSError:
            closed += 1
    print(f"  flood connections the server closed: {closed} of {len(held)} ({failed} not opened); "
          f"server peak {peak_mib(args.pid)} MiB")
    for s in held:
        s.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("row", choices=["declared", "trickle", "chunks", "http10", "flood"])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pid", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=40.0)
    parser.add_argument("--budget", type=int, default=100 * MIB)
    parser.add_argument("--connections", type=int, default=10_050)
    args = parser.parse_args()
    print(f"{args.row}:")
    {"declared": row_declared, "trickle": row_trickle, "chunks": row_chunks, "http10": row_http10,
     "flood": row_flood}[args.row](args)


if __name__ == "__main__":
    main()
