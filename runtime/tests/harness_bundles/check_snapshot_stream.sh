#!/usr/bin/env bash
# Writes server.bin from stream.js with `js_harness --write-snapshot`, then answers request.json
# from the snapshot alone (no bundle given) and checks the head line and every body chunk; a
# snapshot isolate never re-runs the web APIs, and a damaged snapshot is refused with an error.
set -euo pipefail
harness="$1"; dir="$(dirname "$0")"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
"$harness" --write-snapshot "$dir/stream.js" "$tmp/server.bin" >/dev/null
test -s "$tmp/server.bin"
out="$("$harness" --snapshot "$tmp/server.bin" --request "$dir/request.json" 2>/dev/null)"
expected='{"status":201,"headers":[["content-type","text/plain"],["set-cookie","a=1"],["set-cookie","b=2"]]}
chunk-1 POST /hello
chunk-2 ping "q" \ '$'\u2028'' é
chunk-3 1'
actual="$(printf '%s\n' "$out" | sed -n '/^{"status"/,$p')"
if [ "$actual" != "$expected" ]; then
  printf 'unexpected output:\n%s\n--- expected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
if printf '%s\n' "$out" | grep -q "Web APIs initialized successfully"; then
  echo "the snapshot isolate ran web_apis_init.js again" >&2
  exit 1
fi
# A truncated snapshot is refused with an error message, not a crash.
head -c 4096 "$tmp/server.bin" > "$tmp/damaged.bin"
set +e
err="$("$harness" --snapshot "$tmp/damaged.bin" --request "$dir/request.json" 2>&1 >/dev/null)"
rc=$?
set -e
if [ "$rc" -ne 1 ] || ! printf '%s' "$err" | grep -q "^error: "; then
  printf 'damaged snapshot: exit %s, stderr:\n%s\n' "$rc" "$err" >&2
  exit 1
fi
echo "snapshot stream: passed"
