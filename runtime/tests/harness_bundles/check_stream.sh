#!/usr/bin/env bash
# Runs stream.js through `js_harness --bundle` and checks the head line and every body chunk.
set -euo pipefail
harness="$1"; dir="$(dirname "$0")"
out="$("$harness" --bundle "$dir/stream.js" --request "$dir/request.json" 2>/dev/null)"
expected='{"status":201,"headers":[["content-type","text/plain"],["set-cookie","a=1"],["set-cookie","b=2"]]}
chunk-1 POST /hello
chunk-2 ping "q" \ '$'\u2028'' é
chunk-3 1'
actual="$(printf '%s\n' "$out" | sed -n '/^{"status"/,$p')"
if [ "$actual" != "$expected" ]; then
  printf 'unexpected output:\n%s\n--- expected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
echo "bundle stream: passed"
