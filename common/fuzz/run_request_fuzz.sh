#!/usr/bin/env bash
# Builds the request reading fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_request_fuzz.sh [seconds=120] [extra libFuzzer flags...]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../scripts/fuzz_target.sh"
fuzz_build request_fuzz -DSPDLOG_FMT_EXTERNAL "$HERE/request_fuzz.cpp" \
  "$FUZZ_ROOT/common/http/input_limits.cpp" "$FUZZ_ROOT/common/json.cpp" -lfmt
fuzz_run request_fuzz 16384 "$HERE/corpus/request" -- "$@"
