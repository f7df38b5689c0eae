#!/usr/bin/env bash
# Answers request.json with stream.js through js_harness and checks the head line and every body
# chunk. Usage: check_stream.sh HARNESS [SOURCE...]; SOURCE defaults to `--bundle stream.js`
# (`--snapshot FILE` answers from a snapshot, whose isolate must not run the web APIs again).
# Whether the web APIs' set-up ran shows in the runtime's debug log (its "Web APIs initialized
# successfully" line), read from stderr: a bundle's isolate runs it once, a snapshot's never.
set -euo pipefail
harness="$1"; shift; dir="$(dirname "$0")"
if [ "$#" -eq 0 ]; then set -- --bundle "$dir/stream.js"; fi
log="$(mktemp)"; trap 'rm -f "$log"' EXIT
out="$(JS_HARNESS_LOG=brisendal::runtime=debug "$harness" "$@" --request "$dir/request.json" 2>"$log")"
expected='{"status":201,"headers":[["content-type","text/plain"],["set-cookie","a=1"],["set-cookie","b=2"]]}
chunk-1 POST /hello
chunk-2 ping "q" \ '$'\u2028'' é
chunk-3 1'
actual="$(printf '%s\n' "$out" | sed -n '/^{"status"/,$p')"
if [ "$actual" != "$expected" ]; then
  printf 'unexpected output:\n%s\n--- expected:\n%s\n' "$actual" "$expected" >&2
  exit 1
fi
setup_runs="$(grep -c "Web APIs initialized successfully" "$log" || true)"
if [ "$1" = "--snapshot" ]; then expected_runs=0; else expected_runs=1; fi
if [ "$setup_runs" -ne "$expected_runs" ]; then
  printf 'the web APIs set-up ran %s times (%s expected); log:\n%s\n' "$setup_runs" "$expected_runs" \
    "$(cat "$log")" >&2
  exit 1
fi
echo "stream ($1): passed"
