#!/usr/bin/env bash
# Peak resident memory of `brisendal preview` around one large JSON upload to "/api/storage/upload":
# VmHWM of the server when idle and after the upload, and the upload's wall time. A measurement,
# not a test.
# Usage: bench/json_upload_rss.sh [build dir=build] [decoded MiB=52]
# Environment: BRISENDAL (the binary to serve; default BUILD/bin/brisendal).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="$(cd "${1:-$ROOT/build}" && pwd)"
MIB="${2:-52}"
BRISENDAL="${BRISENDAL:-$BUILD/bin/brisendal}"
[ -x "$BRISENDAL" ] || { echo "build brisendal first ($BRISENDAL)" >&2; exit 1; }
for tool in python3 curl; do command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }; done

WORK="$(mktemp -d)"
SERVER_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/app/.brisendal/static"
cat >"$WORK/app/.brisendal/manifest.json" <<'EOF'
{"version": 2, "runtime": "brisendal", "entrypoint": "server.js", "static": "static",
 "routing": {"prerendered": [], "assets": [], "dynamic": {}, "functions": []},
 "routes": {"include": ["/*"], "exclude": []}, "env": {"prefix": "PUBLIC_"},
 "features": {"ssr": true, "prerendering": false, "polyfill": false, "streaming": true, "compression": false},
 "metadata": {}}
EOF
echo 'async function handleRequest() { return new Response("ok"); }' >"$WORK/app/.brisendal/server.js"
echo '{}' >"$WORK/app/package.json"

python3 - "$WORK/body.json" "$MIB" <<'EOF'
import base64, os, sys
data = base64.b64encode(os.urandom(int(sys.argv[2]) * 1024 * 1024)).decode()
with open(sys.argv[1], "w") as f:
    f.write('{"key":"bench/big.bin","data":"%s","content_type":"application/octet-stream"}' % data)
EOF

PORT="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
(cd "$WORK/app" && BRISENDAL_ENVIRONMENT=development exec "$BRISENDAL" -q preview .brisendal --port "$PORT") \
  >"$WORK/out.txt" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 200); do
  curl -fs "http://127.0.0.1:$PORT/health" >/dev/null 2>&1 && break
  sleep 0.05
done
hwm() { awk '/^VmHWM:/ {print $2}' "/proc/$SERVER_PID/status"; }
IDLE="$(hwm)"
START="$(date +%s.%N)"
STATUS="$(curl -s -o "$WORK/answer.txt" -w '%{http_code}' -H 'Content-Type: application/json' \
  --data-binary @"$WORK/body.json" "http://127.0.0.1:$PORT/api/storage/upload")"
END="$(date +%s.%N)"
AFTER="$(hwm)"
BODY_KIB=$(( $(stat -c %s "$WORK/body.json") / 1024 ))
echo "status $STATUS; body $BODY_KIB KiB; peak RSS KiB: idle $IDLE, after upload $AFTER (growth $((AFTER - IDLE)));" \
  "upload $(python3 -c "print(f'{$END - $START:.2f}')") s"
[ "$STATUS" = 201 ] || { cat "$WORK/answer.txt"; exit 1; }
