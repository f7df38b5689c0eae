#!/usr/bin/env bash
# Runs writer.js and then reader.js through `js_harness --bundle ... --project DIR` on one fresh
# project directory (two processes) and checks that the key, document and object come back.
set -euo pipefail
harness="$1"; dir="$(dirname "$0")"
project="$(mktemp -d)"
trap 'rm -rf "$project"' EXIT

run() {
  local out
  if ! out="$("$harness" --bundle "$dir/$1" --request "$dir/request.json" --project "$project" 2>"$project.err")"; then
    printf '%s failed:\n%s\n%s\n' "$1" "$out" "$(cat "$project.err")" >&2
    rm -f "$project.err"
    exit 1
  fi
  rm -f "$project.err"
  printf '%s\n' "$out" | sed -n '/^{"status"/,$p'
}

written="$(run writer.js)"
expected_written='{"status":200,"headers":[["content-type","application/json"]]}
{"wrote":"note-1"}'
if [ "$written" != "$expected_written" ]; then
  printf 'writer: unexpected output:\n%s\n--- expected:\n%s\n' "$written" "$expected_written" >&2
  exit 1
fi
[ -f "$project/.brisendal/dev.db" ] || { echo "no database file under $project/.brisendal" >&2; exit 1; }

read_back="$(run reader.js)"
expected_read='{"status":200,"headers":[["content-type","application/json"]]}
{"theme":{"dark":true},"title":"first","object":"hello object","contentType":"text/plain","missing":null}'
if [ "$read_back" != "$expected_read" ]; then
  printf 'reader: unexpected output:\n%s\n--- expected:\n%s\n' "$read_back" "$expected_read" >&2
  exit 1
fi
echo "project round trip: passed"
