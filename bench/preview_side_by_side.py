#!/usr/bin/env python3
"""Two or more brisendal binaries serving the SvelteKit demo side by side, loaded in turns.

Every binary's preview runs for the whole measurement (pinned to SERVER_CPUS, each in a scratch
working directory); wrk (pinned to WRK_CPUS) loads one route of each in turn, round after round,
so a machine whose speed drifts over minutes slows every binary alike. Per binary it prints the
median requests per second and every round's figure, and from /proc the median CPU and kernel
milliseconds and page faults per request, with the ratio of requests per second to the first
binary. A measurement, not a test; it needs wrk, taskset and curl.

Usage: bench/preview_side_by_side.py [--build DIR] [--rounds N] [--seconds S] [--connections C]
                                     [--route PATH] LABEL=BINARY LABEL=BINARY ...
e.g.   bench/preview_side_by_side.py before=/tmp/old/brisendal after=build/bin/brisendal
"""
import argparse
import os
import re
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The game's page with a game in progress, as a returning player sends it.
COOKIE = "sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_counts(pid):
    """CPU ticks (user + kernel), kernel ticks and minor page faults of a process so far."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12]), int(fields[12]), int(fields[7])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--rounds", type=int, default=4)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--connections", type=int, default=16)
    parser.add_argument("--route", default="/sverdle")
    parser.add_argument("servers", nargs="+", metavar="LABEL=BINARY")
    args = parser.parse_args()
    server_cpus = os.environ.get("SERVER_CPUS", "0-3")
    wrk_cpus = os.environ.get("WRK_CPUS", "4-7")
    demo = os.path.join(os.path.abspath(args.build), "sveltekit-demo")
    subprocess.run(["bash", os.path.join(ROOT, "tests/fixtures/sveltekit/build-demo.sh"), demo], check=True)

    scratch = tempfile.mkdtemp()
    script = os.path.join(scratch, "cookie.lua")
    with open(script, "w") as f:
        f.write(f'wrk.headers["cookie"] = "{COOKIE}"\n')
    env = dict(os.environ, BRISENDAL_ENVIRONMENT="development")
    servers = []
    try:
        for entry in args.servers:
            label, _, binary = entry.partition("=")
            if not binary or not os.access(binary, os.X_OK):
                sys.exit(f"not an executable: {entry}")
            port = free_port()
            workdir = tempfile.mkdtemp(dir=scratch)  # the preview keeps its data where it runs
            log = open(os.path.join(workdir, "server.log"), "w")
            proc = subprocess.Popen(
                ["taskset", "-c", server_cpus, os.path.abspath(binary), "preview", demo, "--port", str(port),
                 "--max-rps", "1000000000"],
                cwd=workdir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
            servers.append((label, proc, port))
        for label, proc, port in servers:
            for _ in range(300):
                if subprocess.call(["curl", "-sf", "-o", "/dev/null", f"http://127.0.0.1:{port}/"]) == 0:
                    break
                time.sleep(0.1)
            else:
                sys.exit(f"{label} did not answer")

        def load(port, seconds):
            return subprocess.run(
                ["taskset", "-c", wrk_cpus, "wrk", "-t4", f"-c{args.connections}", f"-d{seconds}s", "-s", script,
                 f"http://127.0.0.1:{port}{args.route}"], capture_output=True, text=True).stdout

        for _, _, port in servers:
            load(port, 2)  # warm-up: code caches and pools filled
        rows = {label: [] for label, _, _ in servers}
        tick_ms = 1000 / os.sysconf("SC_CLK_TCK")
        for _ in range(args.rounds):
            for label, proc, port in servers:
                cpu0, sys0, faults0 = proc_counts(proc.pid)
                out = load(port, args.seconds)
                cpu1, sys1, faults1 = proc_counts(proc.pid)
                n = int(re.search(r"(\d+) requests in", out).group(1))
                rows[label].append((n / args.seconds, (cpu1 - cpu0) * tick_ms / n, (sys1 - sys0) * tick_ms / n,
                                    (faults1 - faults0) / n, "Non-2xx" in out or "Socket errors" in out))
    finally:
        for _, proc, _ in servers:
            proc.terminate()
            proc.wait()

    print(f"# {args.route}, {args.connections} connections, {args.rounds} rounds of {args.seconds} s; "
          f"servers on CPUs {server_cpus}, wrk on {wrk_cpus}")
    print(f"{'server':10} {'req/s':>7} {'rounds':24} {'CPU ms/req':>10} {'kernel':>7} {'faults/req':>10} {'ratio':>6}")
    first = None
    for label, runs in rows.items():
        rps = statistics.median(r[0] for r in runs)
        first = first or rps
        rounds = " ".join(f"{r[0]:.0f}" for r in runs)
        errors = "  (errors or non-2xx answers)" if any(r[4] for r in runs) else ""
        print(f"{label:10} {rps:7.1f} {rounds:24} {statistics.median(r[1] for r in runs):10.1f} "
              f"{statistics.median(r[2] for r in runs):7.1f} {statistics.median(r[3] for r in runs):10.0f} "
              f"{rps / first:6.2f}{errors}")


if __name__ == "__main__":
    main()
