#!/usr/bin/env bash
# Where one dynamic request's CPU time goes: serves the SvelteKit demo with `brisendal preview`,
# loads "/sverdle" over one connection with wrk while `perf record` samples the server, and prints
# the CPU milliseconds per request of each phase (inclusive times of the functions that mark it).
# Needs perf and wrk. A measurement, not a test.
# Usage: bench/profile_request.sh [build dir=build] [seconds=10] [path=/sverdle]
# Environment: BRISENDAL (the binary to profile; default BUILD/bin/brisendal).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-10}"
ROUTE="${3:-/sverdle}"
BRISENDAL="${BRISENDAL:-$BUILD/bin/brisendal}"
DEMO="$BUILD/sveltekit-demo"
[ -x "$BRISENDAL" ] || { echo "build brisendal first ($BRISENDAL)" >&2; exit 1; }
bash "$ROOT/tests/fixtures/sveltekit/build-demo.sh" "$DEMO"
TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() { [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$TMP"; }
trap cleanup EXIT
cd "$TMP"  # the preview keeps its database and storage in its working directory
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
BRISENDAL_ENVIRONMENT=development "$BRISENDAL" preview "$DEMO" --port "$PORT" --max-rps 1000000000 \
  </dev/null >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
cat > "$TMP/get.lua" <<'LUA'
wrk.headers["cookie"] = "sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____"
LUA
# Warm-up: the code caches learnt from the first requests.
wrk -t1 -c1 -d2s -s "$TMP/get.lua" "http://127.0.0.1:$PORT$ROUTE" >/dev/null
perf record -q -F 1999 -g -p "$SERVER_PID" -o "$TMP/perf.data" -- sleep "$SECS" 2>/dev/null &
PERF_PID=$!
wrk -t1 -c1 -d"${SECS}s" --latency -s "$TMP/get.lua" "http://127.0.0.1:$PORT$ROUTE" >"$TMP/wrk.txt"
wait "$PERF_PID" || true
REQUESTS="$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$TMP/wrk.txt")"
SAMPLES="$(perf report -i "$TMP/perf.data" --stdio --sort pid 2>/dev/null | sed -n 's/^# Samples: \([0-9.]*\)\([KM]\?\).*/\1\2/p' | head -1)"
perf report -i "$TMP/perf.data" --children --sort sym --stdio -g none 2>/dev/null >"$TMP/report.txt"
python3 - "$TMP/report.txt" "$REQUESTS" "$SAMPLES" "$SECS" "$TMP/wrk.txt" <<'PY'
import re, sys
report, requests, samples, secs, wrk = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
scale = {"": 1, "K": 1e3, "M": 1e6}[samples[-1] if samples[-1] in "KM" else ""]
samples = float(samples.rstrip("KM")) * scale
cpu_ms = samples / 1999 * 1000 / requests
children = {}
for line in open(report):
    m = re.match(r"\s*([\d.]+)%\s+([\d.]+)%\s+\[.\]\s+(.*)", line)
    if m:
        children.setdefault(m.group(3).strip(), (float(m.group(1)), float(m.group(2))))
def pct(pattern, self_time=False):
    return sum(v[1] if self_time else v[0] for k, v in children.items() if re.search(pattern, k))
rows = [
    ("isolate + context + op table", pct(r"^runtime::host::JsRuntime::create$")),
    ("  of which v8::Isolate::New", pct(r"^v8::Isolate::New$")),
    ("scripts: compile + top level (runtime, bundle)", pct(r"^runtime::host::JsRuntime::(execute_script_value|execute_script_cached|run_cached|run_compiled)$")),
    ("  of which UTF-8 decoding of sources", pct(r"^v8::String::NewFromUtf8$")),
    ("  of which code cache deserialisation", pct(r"^v8::internal::CodeSerializer::Deserialize$")),
    ("bundle text checks (UTF-8, hash)", pct(r"url_percent::repair_utf8$|valid_sequence$", True) + pct(r"sha256_block", True)),
    ("handler (request driver to response)", pct(r"WorkerCore::start_driver")),
    ("  of which lazy compilation", pct(r"^v8::internal::Runtime_CompileLazy$")),
    ("teardown (isolate disposal)", pct(r"^runtime::host::JsRuntime::~JsRuntime$")),
    ("garbage collection", pct(r"^v8::internal::Heap::CollectGarbage$")),
    ("V8 checksums (adler32)", pct(r"adler32", True)),
]
lat = open(wrk).read()
p50 = re.search(r"^\s*50%\s+(\S+)", lat, re.M)
print(f"# {requests} requests over one connection; CPU per request {cpu_ms:.1f} ms; "
      f"latency p50 {p50.group(1) if p50 else '?'}")
print(f"{'phase':48} {'ms/request':>10} {'share':>7}")
for name, p in rows:
    print(f"{name:48} {cpu_ms * p / 100:10.1f} {p:6.1f}%")
PY
