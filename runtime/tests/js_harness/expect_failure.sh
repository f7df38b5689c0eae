#!/usr/bin/env bash
# Runs a script that must fail through js_harness: it passes only when the harness exits with 1
# (a reported error, not a crash) and its error output matches the expected pattern.
# Usage: expect_failure.sh HARNESS SCRIPT PATTERN (an extended regular expression).
set -uo pipefail
harness="$1" script="$2" pattern="$3"
err="$("$harness" "$script" 2>&1 >/dev/null)"
status=$?
if [ "$status" -ne 1 ]; then
  printf 'expected exit status 1, got %s; output:\n%s\n' "$status" "$err" >&2
  exit 1
fi
if ! grep -Eq -- "$pattern" <<< "$err"; then
  printf 'error output does not match /%s/:\n%s\n' "$pattern" "$err" >&2
  exit 1
fi
echo "$(basename "$script"): failed as expected"
