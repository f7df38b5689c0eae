#!/usr/bin/env bash
# Requests/s of the HTTP layer (http_bench, 4 server threads) and of nginx (4 workers) serving the
# same bytes — a 13-byte reply and a 54 KiB in-memory file — measured with wrk on loopback in the
# same run; prints both figures and their ratio. Installs wrk and nginx (Debian) when missing.
# Usage: bench/http_vs_nginx.sh [build dir=build] [seconds per run=10] [connections=64]
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"
SECS="${2:-10}"
CONNS="${3:-64}"
BENCH="$BUILD/bin/http_bench"
[ -x "$BENCH" ] || { echo "build http_bench first ($BENCH)" >&2; exit 1; }

if ! command -v wrk >/dev/null || ! command -v nginx >/dev/null; then
  SUDO=""; [ "$(id -u)" != 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends wrk nginx >/dev/null
fi
NGINX="$(command -v nginx || echo /usr/sbin/nginx)"

TMP="$(mktemp -d)"
chmod 755 "$TMP"
BENCH_PID=""; NGINX_PID=""
cleanup() {
  [ -n "$BENCH_PID" ] && kill "$BENCH_PID" 2>/dev/null || true
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

mkdir -p "$TMP/www"
printf 'Hello, World!' > "$TMP/www/hello"
head -c 55296 /dev/zero | tr '\0' f > "$TMP/www/file"
chmod -R a+rX "$TMP/www"
NGINX_PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
cat > "$TMP/nginx.conf" <<CONF
worker_processes 4;
daemon off;
pid $TMP/nginx.pid;
error_log $TMP/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  open_file_cache max=16;
  keepalive_requests 10000000;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $TMP/www;
    location / { default_type application/octet-stream; }
  }
}
CONF
"$NGINX" -c "$TMP/nginx.conf" -p "$TMP" &
NGINX_PID=$!

"$BENCH" --threads 4 > "$TMP/bench.out" &
BENCH_PID=$!
for _ in $(seq 100); do
  grep -q "listening on" "$TMP/bench.out" 2>/dev/null && break
  sleep 0.1
done
BENCH_PORT="$(sed -n 's/listening on //p' "$TMP/bench.out")"
[ -n "$BENCH_PORT" ] || { echo "http_bench did not start" >&2; exit 1; }
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$NGINX_PORT/hello" >/dev/null 2>&1 && break
  sleep 0.1
done

rps() {  # url -> requests/s
  wrk -t4 -c"$CONNS" -d"${SECS}s" "$1" | sed -n 's/^Requests\/sec: *//p'
}
printf '%-10s %14s %14s %8s\n' body brisendal nginx ratio
for path in hello file; do
  ours="$(rps "http://127.0.0.1:$BENCH_PORT/$path")"
  theirs="$(rps "http://127.0.0.1:$NGINX_PORT/$path")"
  ratio="$(python3 -c "print(f'{$ours/$theirs:.2f}')")"
  label="$path"; [ "$path" = hello ] && label="13 B" || label="54 KiB"
  printf '%-10s %14s %14s %8s\n' "$label" "$ours" "$theirs" "$ratio"
done
