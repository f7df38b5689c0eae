#!/usr/bin/env bash
# Builds the multipart parser fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_multipart_fuzz.sh [seconds=120] [extra libFuzzer flags...]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../scripts/fuzz_target.sh"
fuzz_build multipart_fuzz -DSPDLOG_FMT_EXTERNAL "$HERE/multipart_fuzz.cpp" \
  "$FUZZ_ROOT/common/http/multipart.cpp" "$FUZZ_ROOT/common/http/request.cpp" \
  "$FUZZ_ROOT/common/http/error.cpp" "$FUZZ_ROOT/common/json.cpp" -lfmt
fuzz_run multipart_fuzz 1024 "$HERE/corpus/multipart" -- "$@"
