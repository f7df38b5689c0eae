#!/usr/bin/env bash
# Where one dynamic request's CPU time goes: serves the SvelteKit demo with `brisendal preview`,
# loads "/sverdle" over one connection (or more) with wrk while `perf record` samples the server,
# and prints the CPU milliseconds per request of each phase (inclusive times of the functions that
# mark it), then the server's page faults and memory-mapping system calls (mmap, munmap, mprotect,
# madvise, mremap, brk) per request, counted by `perf stat` over the same window.
# Needs perf and wrk. A measurement, not a test.
# Usage: bench/profile_request.sh [build dir=build] [seconds=10] [path=/sverdle] [connections=1]
# Environment: BRISENDAL (the binary to profile; default BUILD/bin/brisendal),
#              SERVER_CPUS (default 0-3) and WRK_CPUS (default 4-7) pin the server and wrk,
#              PREVIEW_ARGS (more preview options, e.g. "--snapshot --snapshot-path FILE"),
#              KEEP_PERF (a file to keep the perf samples in, for `perf report -i`).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-10}"
ROUTE="${3:-/sverdle}"
CONNS="${4:-1}"
SERVER_CPUS="${SERVER_CPUS:-0-3}"
WRK_CPUS="${WRK_CPUS:-4-7}"
BRISENDAL="$(realpath -m "${BRISENDAL:-$BUILD/bin/brisendal}")"
DEMO="$BUILD/sveltekit-demo"
[ -x "$BRISENDAL" ] || { echo "build brisendal first ($BRISENDAL)" >&2; exit 1; }
bash "$ROOT/tests/fixtures/sveltekit/build-demo.sh" "$DEMO"
TMP="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
  wait 2>/dev/null
  [ -n "${KEEP_PERF:-}" ] && cp "$TMP/perf.data" "$KEEP_PERF" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
cd "$TMP"  # the preview keeps its database and storage in its working directory
PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
BRISENDAL_ENVIRONMENT=development taskset -c "$SERVER_CPUS" "$BRISENDAL" preview "$DEMO" --port "$PORT" --max-rps 1000000000 ${PREVIEW_ARGS:-} \
  </dev/null >"$TMP/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 300); do curl -sf -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done
cat > "$TMP/get.lua" <<'LUA'
wrk.headers["cookie"] = "sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____"
LUA
# Warm-up: the code caches learnt from the first requests.
WRK_THREADS=$((CONNS < 4 ? CONNS : 4))
taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d2s -s "$TMP/get.lua" "http://127.0.0.1:$PORT$ROUTE" >/dev/null
MAP_EVENTS="syscalls:sys_enter_mmap,syscalls:sys_enter_munmap,syscalls:sys_enter_mprotect"
MAP_EVENTS+=",syscalls:sys_enter_madvise,syscalls:sys_enter_mremap,syscalls:sys_enter_brk"
perf record -q -F 1999 -g -p "$SERVER_PID" -o "$TMP/perf.data" -- sleep "$SECS" 2>/dev/null &
PERF_PID=$!
perf stat -x, -e "page-faults,$MAP_EVENTS" -p "$SERVER_PID" -o "$TMP/stat.txt" -- sleep "$SECS" 2>/dev/null &
STAT_PID=$!
taskset -c "$WRK_CPUS" wrk -t"$WRK_THREADS" -c"$CONNS" -d"${SECS}s" --latency -s "$TMP/get.lua" \
  "http://127.0.0.1:$PORT$ROUTE" >"$TMP/wrk.txt"
wait "$PERF_PID" || true
wait "$STAT_PID" || true
REQUESTS="$(sed -n 's/^ *\([0-9]*\) requests in.*/\1/p' "$TMP/wrk.txt")"
SAMPLES="$(perf report -i "$TMP/perf.data" --stdio --sort pid 2>/dev/null | sed -n 's/^# Samples: \([0-9.]*\)\([KM]\?\).*/\1\2/p' | head -1)"
perf report -i "$TMP/perf.data" --children --sort sym --stdio -g none 2>/dev/null >"$TMP/report.txt"
python3 - "$TMP/report.txt" "$REQUESTS" "$SAMPLES" "$SECS" "$TMP/wrk.txt" "$TMP/stat.txt" "$CONNS" <<'PY'
import re, sys
report, requests, samples, secs, wrk = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4]), sys.argv[5]
stat, conns = sys.argv[6], int(sys.argv[7])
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
print(f"# {requests} requests over {conns} connection(s) ({requests / secs:.0f} req/s); "
      f"CPU per request {cpu_ms:.1f} ms; latency p50 {p50.group(1) if p50 else '?'}")
print(f"{'phase':48} {'ms/request':>10} {'share':>7}")
for name, p in rows:
    print(f"{name:48} {cpu_ms * p / 100:10.1f} {p:6.1f}%")
# perf stat -x, lines: value,unit,event,...
counts = {}
for line in open(stat):
    f = line.strip().split(",")
    if len(f) > 2 and f[0].replace(".", "").isdigit():
        counts[f[2].split(":")[-1].replace("sys_enter_", "")] = float(f[0])
calls = ["mmap", "munmap", "mprotect", "madvise", "mremap", "brk"]
total = sum(counts.get(c, 0) for c in calls)
print(f"{'page faults':48} {counts.get('page-faults', 0) / requests:10.1f} /request")
print(f"{'memory-mapping system calls':48} {total / requests:10.1f} /request  ("
      + ", ".join(f"{c} {counts.get(c, 0) / requests:.1f}" for c in calls) + ")")
PY
