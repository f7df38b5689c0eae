#!/usr/bin/env bash
# The SvelteKit demo served three ways on loopback, loaded with wrk in one run: `brisendal preview`
# (fresh isolate per dynamic request), the framework's own Node server (@sveltejs/adapter-node,
# pinned, installed under the build directory) and nginx for the static files. Routes: the
# server-rendered "/sverdle", the prerendered "/", an immutable asset and the "/sverdle?/update"
# form action. Servers share the same pinned cores; wrk runs on the others; servers are
# interleaved route by route. Prints req/s, p50/p99, errors, page faults per request, peak RSS,
# ratios and the preview's start-to-first-answer time. A measurement, not a test.
# Usage: bench/preview_vs_node.sh [build dir=build] [seconds per run=8] [connections=64]
# Environment: SERVER_CPUS (default 0-3), WRK_CPUS (default 4-7), ROUNDS (default 1),
#              BRISENDAL_ARGS (extra preview options, e.g. "--snapshot FILE"),
#              BRISENDAL (the binary to serve; default BUILD/bin/brisendal),
#              BEFORE (another brisendal binary, e.g. one built from an earlier commit: served
#              too, as server "before", interleaved with the others, for a side-by-side run).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(mkdir -p "${1:-$ROOT/build}" && cd "${1:-$ROOT/build}" && pwd)"
SECS="${2:-8}"
CONNS="${3:-64}"
SERVER_CPUS="${SERVER_CPUS:-0-3}"
WRK_CPUS="${WRK_CPUS:-4-7}"
ROUNDS="${ROUNDS:-1}"
ADAPTER_NODE_VERSION="5.5.8"
BRISENDAL="${BRISENDAL:-$BUILD/bin/brisendal}"
[ -x "$BRISENDAL" ] || { echo "build brisendal first ($BRISENDAL)" >&2; exit 1; }
for tool in wrk nginx node npm taskset python3 curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing: $tool" >&2; exit 1; }
done
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"
# Development environment: no accepted credentials are needed; no request-rate cap.
export BRISENDAL_ENVIRONMENT=development
unset ORIGIN
PREVIEW_OPTS=(--max-rps 1000000000)

# --- builds: the test adapter's build directory and the Node adapter's server ---------------------
DEMO="$BUILD/sveltekit-demo"
bash "$ROOT/tests/fixtures/sveltekit/build-demo.sh" "$DEMO"
APP="$ROOT/tests/fixtures/sveltekit/app"
NB="$BUILD/bench-node"
if [ "$(cat "$NB/adapter/.version" 2>/dev/null)" != "$ADAPTER_NODE_VERSION" ]; then
  rm -rf "$NB/adapter" && mkdir -p "$NB/adapter"
  echo '{"private":true}' > "$NB/adapter/package.json"
  (cd "$NB/adapter" && npm install --no-audit --no-fund --loglevel=error "@sveltejs/adapter-node@$ADAPTER_NODE_VERSION")
  echo "$ADAPTER_NODE_VERSION" > "$NB/adapter/.version"
fi
if [ "$(cat "$NB/.stamp" 2>/dev/null)" != "$(cat "$DEMO/.build-stamp")" ] || [ ! -f "$NB/out/index.js" ]; then
  rm -rf "$NB/app" "$NB/out" && mkdir -p "$NB/app"
  (cd "$APP" && cp -r src static package.json tsconfig.json "$NB/app/")
  ln -s "$APP/node_modules" "$NB/app/node_modules"
  cat > "$NB/app/vite.config.ts" <<EOF
import adapter from '$NB/adapter/node_modules/@sveltejs/adapter-node/index.js';
import { sveltekit } from '@sveltejs/kit/vite';
import { defineConfig } from 'vite';
export default defineConfig({
  plugins: [sveltekit({
    compilerOptions: { runes: ({ filename }) => filename.split(/[/\\\\]/).includes('node_modules') ? undefined : true },
    adapter: adapter({ out: '$NB/out' })
  })]
});
EOF
  (cd "$NB/app" && npx --no-install vite build --logLevel error >"$NB/build.log" 2>&1) || { cat "$NB/build.log" >&2; exit 1; }
  cp "$DEMO/.build-stamp" "$NB/.stamp"
fi

# --- servers ----------------------------------------------------------------------------------------
TMP="$(mktemp -d)"
chmod 755 "$TMP"
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT
# The preview keeps its database and storage in its working directory: a scratch one.
cd "$TMP"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_http() { for _ in $(seq 300); do curl -sf -o /dev/null "$1" && return 0; sleep 0.1; done; echo "no answer from $1" >&2; exit 1; }
peak_rss_mib() {  # pids... -> summed VmHWM in MiB
  local kb=0 v
  for pid in "$@"; do v="$(awk '/VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)"; kb=$((kb + ${v:-0})); done
  echo $((kb / 1024))
}

# Start-to-first-answer of the preview: launch and poll "/" every millisecond (median of 5).
START_MS="$(python3 - "$BRISENDAL" "$DEMO" "$(free_port)" <<'PY'
import socket, statistics, subprocess, sys, time
exe, demo, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
req = b"GET / HTTP/1.1\r\nhost: localhost\r\nconnection: close\r\n\r\n"
times = []
for _ in range(5):
    t0 = time.monotonic()
    p = subprocess.Popen([exe, "preview", demo, "--port", str(port), "--max-rps", "1000000000"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(req)
                if s.recv(16).startswith(b"HTTP/1.1 200"):
                    break
        except OSError:
            pass
        if time.monotonic() - t0 > 30:
            sys.exit("preview did not answer")
        time.sleep(0.001)
    times.append((time.monotonic() - t0) * 1000)
    p.terminate(); p.wait()
print(f"{statistics.median(times):.1f}")
PY
)"

B_PORT="$(free_port)"
# shellcheck disable=SC2086
taskset -c "$SERVER_CPUS" "$BRISENDAL" preview "$DEMO" --port "$B_PORT" "${PREVIEW_OPTS[@]}" ${BRISENDAL_ARGS:-} \
  </dev/null >"$TMP/brisendal.log" 2>&1 &
B_PID=$!; PIDS+=("$B_PID")
BEFORE_PORT=""
if [ -n "${BEFORE:-}" ]; then
  mkdir -p "$TMP/before" && BEFORE_PORT="$(free_port)"
  # shellcheck disable=SC2086
  (cd "$TMP/before" && exec taskset -c "$SERVER_CPUS" "$BEFORE" preview "$DEMO" --port "$BEFORE_PORT" \
    "${PREVIEW_OPTS[@]}" ${BRISENDAL_ARGS:-} </dev/null >"$TMP/before.log" 2>&1) &
  BEFORE_PID=$!; PIDS+=("$BEFORE_PID")
fi

N_PORT="$(free_port)"
PORT="$N_PORT" HOST=127.0.0.1 ORIGIN="http://localhost:$N_PORT" taskset -c "$SERVER_CPUS" \
  node "$NB/out/index.js" >"$TMP/node.log" 2>&1 &
N_PID=$!; PIDS+=("$N_PID")

X_PORT="$(free_port)"
WORKERS="$(taskset -c "$SERVER_CPUS" nproc)"
cat > "$TMP/nginx.conf" <<CONF
worker_processes $WORKERS;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  access_log off;
  sendfile on;
  tcp_nodelay on;
  open_file_cache max=1000;
  keepalive_requests 10000000;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$X_PORT;
    root $DEMO/static;
    etag on;
    location / { try_files \$uri \$uri/index.html =404; }
  }
}
CONF
taskset -c "$SERVER_CPUS" "$NGINX" -c "$TMP/nginx.conf" -p "$TMP" 2>"$TMP/nginx.err" &
X_PID=$!; PIDS+=("$X_PID")

wait_http "http://127.0.0.1:$B_PORT/"
[ -n "$BEFORE_PORT" ] && wait_http "http://127.0.0.1:$BEFORE_PORT/"
wait_http "http://127.0.0.1:$N_PORT/"
wait_http "http://127.0.0.1:$X_PORT/"

# The same immutable asset of each build (the framework's start entry; each build hashes its own).
start_entry() { basename "$(ls "$1"/_app/immutable/entry/start.*.js | head -1)"; }
ASSET="/_app/immutable/entry/$(start_entry "$DEMO/static")"
NODE_ASSET="/_app/immutable/entry/$(start_entry "$NB/out/client")"
# A finished game: "/sverdle" renders the whole board and its answer.
COOKIE='sverdle=0-aaaaa bbbbb ccccc ddddd eeeee fffff-_____ _____ _____ _____ _____ _____'

cat > "$TMP/get.lua" <<LUA
wrk.headers["cookie"] = "$COOKIE"
LUA
post_lua() {  # port -> script posting one guess letter as the browser's form would
  cat > "$TMP/post-$1.lua" <<LUA
wrk.method = "POST"
wrk.body = "key=q"
wrk.headers["origin"] = "http://localhost:$1"
wrk.headers["content-type"] = "application/x-www-form-urlencoded"
wrk.headers["accept"] = "text/html"
LUA
  echo "$TMP/post-$1.lua"
}
for port in "$B_PORT" $BEFORE_PORT "$N_PORT"; do
  code="$(curl -s -o /dev/null -w '%{http_code}' -X POST -H "origin: http://localhost:$port" \
    -H 'content-type: application/x-www-form-urlencoded' -H 'accept: text/html' -d key=q \
    "http://127.0.0.1:$port/sverdle?/update")"
  [ "$code" = 200 ] || echo "warning: form action on port $port answered $code" >&2
done

# One wrk run -> "req/s p50 p99 errors requests" (latencies in ms; errors = socket errors, timeouts
# after 10 s included, + non-2xx/3xx answers).
cat > "$TMP/parse.py" <<'PY'
import re, sys
t = sys.stdin.read()
def ms(m):
    if not m:
        return float("nan")
    v = re.match(r"([\d.]+)(us|ms|s)", m.group(1))
    return float(v.group(1)) * {"us": 0.001, "ms": 1, "s": 1000}[v.group(2)]
rps = re.search(r"Requests/sec:\s*([\d.]+)", t)
p50 = ms(re.search(r"^\s*50%\s+(\S+)", t, re.M))
p99 = ms(re.search(r"^\s*99%\s+(\S+)", t, re.M))
err = sum(int(x) for x in re.findall(r"(?:connect|read|write|timeout) (\d+)", t))
non = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
err += int(non.group(1)) if non else 0
req = re.search(r"^\s*(\d+) requests in", t, re.M)
print(f"{float(rps.group(1)) if rps else 0:.0f} {p50:.2f} {p99:.2f} {err} {req.group(1) if req else 0}")
PY
faults() {  # pids... -> summed minor + major page faults so far
  local n=0 pid
  for pid in "$@"; do
    n=$((n + $(awk '{print $10 + $12}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$n"
}
load() {  # url script
  taskset -c "$WRK_CPUS" wrk -t4 -c"$CONNS" -d"${SECS}s" --timeout 10s --latency -s "$2" "$1" 2>&1 | python3 "$TMP/parse.py"
}

echo "# $(date -u +%FT%TZ)  load: $(uptime | sed 's/.*load average: //')  servers on cpus $SERVER_CPUS, wrk on $WRK_CPUS, ${SECS}s x ${CONNS} connections"
echo "# brisendal preview start to first answer: ${START_MS} ms (median of 5)"
printf '%-10s %-10s %9s %9s %9s %7s %14s\n' route server 'req/s' 'p50 ms' 'p99 ms' errors 'faults/request' 
declare -A RESULT
for round in $(seq "$ROUNDS"); do
  for route in sverdle action prerendered asset; do
    case "$route" in
      sverdle) path="/sverdle"; servers="brisendal ${BEFORE_PORT:+before} node" ;;
      action) path="/sverdle?/update"; servers="brisendal ${BEFORE_PORT:+before} node" ;;
      prerendered) path="/"; servers="brisendal ${BEFORE_PORT:+before} node nginx" ;;
      asset) path="$ASSET"; servers="brisendal ${BEFORE_PORT:+before} node nginx" ;;
    esac
    for server in $servers; do
      case "$server" in
        brisendal) port="$B_PORT"; pids="$B_PID" ;;
        before) port="$BEFORE_PORT"; pids="$BEFORE_PID" ;;
        node) port="$N_PORT"; pids="$N_PID" ;;
        nginx) port="$X_PORT"; pids="$X_PID $(pgrep -P "$X_PID" | tr '\n' ' ')" ;;
      esac
      url_path="$path"
      [ "$route" = asset ] && [ "$server" = node ] && url_path="$NODE_ASSET"
      script="$TMP/get.lua"; [ "$route" = action ] && script="$(post_lua "$port")"
      # shellcheck disable=SC2086
      f0="$(faults $pids)"
      read -r rps p50 p99 err reqs < <(load "http://127.0.0.1:$port$url_path" "$script")
      # shellcheck disable=SC2086
      fpr="$(python3 -c "import sys; a,b=int(sys.argv[1]),int(sys.argv[2]); print(f'{a/b:.1f}' if b else 'n/a')" \
        "$(( $(faults $pids) - f0 ))" "$reqs")"
      RESULT[$route.$server]="$rps"
      printf '%-10s %-10s %9s %9s %9s %7s %14s\n' "$route" "$server" "$rps" "$p50" "$p99" "$err" "$fpr"
    done
  done
done
ratio() { python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }
echo "# ratios (last round, req/s)"
for route in sverdle action prerendered asset; do
  echo "$route: brisendal/node $(ratio "${RESULT[$route.brisendal]}" "${RESULT[$route.node]}")"
  [ -n "$BEFORE_PORT" ] && echo "$route: brisendal/before $(ratio "${RESULT[$route.brisendal]}" "${RESULT[$route.before]}")"
done
for route in prerendered asset; do
  echo "$route: brisendal/nginx $(ratio "${RESULT[$route.brisendal]}" "${RESULT[$route.nginx]}")"
done
NGINX_ALL="$X_PID $(pgrep -P "$X_PID" | tr '\n' ' ')"
# shellcheck disable=SC2086
echo "# peak RSS MiB: brisendal $(peak_rss_mib "$B_PID")${BEFORE_PORT:+  before $(peak_rss_mib "$BEFORE_PID")}  node $(peak_rss_mib "$N_PID")  nginx $(peak_rss_mib $NGINX_ALL)"
