#!/usr/bin/env bash
# Writes server.bin from stream.js with `js_harness --write-snapshot`, then answers request.json
# from the snapshot alone (no bundle given) and checks the head line and every body chunk; a
# snapshot isolate never re-runs the web APIs, and a damaged snapshot is refused with an error.
# The web APIs' set-up runs while the snapshot is written, and its debug line shows there: the line
# check_stream.sh must not see from the snapshot's isolate is one that does reach the log.
set -euo pipefail
harness="$1"; dir="$(dirname "$0")"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
JS_HARNESS_LOG=brisendal::runtime=debug "$harness" --write-snapshot "$dir/stream.js" "$tmp/server.bin" \
  >/dev/null 2>"$tmp/write.log"
test -s "$tmp/server.bin"
if ! grep -q "Web APIs initialized successfully" "$tmp/write.log"; then
  printf 'writing the snapshot left no set-up line in the log:\n%s\n' "$(cat "$tmp/write.log")" >&2
  exit 1
fi
bash "$dir/check_stream.sh" "$harness" --snapshot "$tmp/server.bin"
# A truncated snapshot is refused with an error message, not a crash.
head -c 4096 "$tmp/server.bin" > "$tmp/damaged.bin"
set +e
err="$("$harness" --snapshot "$tmp/damaged.bin" --request "$dir/request.json" 2>&1 >/dev/null)"
rc=$?
set -e
if [ "$rc" -ne 1 ] || ! grep -q "^error: " <<< "$err"; then
  printf 'damaged snapshot: exit %s, stderr:\n%s\n' "$rc" "$err" >&2
  exit 1
fi
echo "snapshot stream: passed"
