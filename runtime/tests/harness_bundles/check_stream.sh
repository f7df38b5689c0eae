#!/usr/bin/env bash
# Answers request.json with stream.js through js_harness and checks the head line and every body
# chunk. Usage: check_stream.sh HARNESS [SOURCE...]; SOURCE defaults to `--bundle stream.js`
# (`--snapshot FILE` answers from a snapshot, whose isolate must not run the web APIs again).
set -euo pipefail
harness="$1"; shift; dir="$(dirname "$0")"
if [ "$#" -eq 0 ]; then set -- --bundle "$dir/stream.js"; fi
out="$("$harness" "$@" --request "$dir/request.json" 2>/dev/null)"
expected='{"status":201,"headers":[["content-type","text/plain"],["set-cookie","a=1"],["set-cookie","b=2"]]}
chunk-1 POST /hello
chunk-2 ping "q" \ '$'\u2028'' é
chunk-3 1'
actual="$(printf '%s\n' "$out" | sed -n '/^{"status"/,$p')"
if [ "$actual" != "$expected" ]; then
  printf 'unexpected output:\n%s\n--- expected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
if [ "$1" = "--snapshot" ] && grep -q "Web APIs initialized successfully" <<< "$out"; then
  echo "the snapshot isolate ran web_apis_init.js again" >&2
  exit 1
fi
echo "stream ($1): passed"
