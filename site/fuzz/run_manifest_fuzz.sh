#!/usr/bin/env bash
# Builds the manifest reader fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_manifest_fuzz.sh [seconds=120] [extra libFuzzer flags...]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../scripts/fuzz_target.sh"
SI="$FUZZ_ROOT/site"
fuzz_build manifest_fuzz -DSPDLOG_FMT_EXTERNAL "$HERE/manifest_fuzz.cpp" \
  "$SI/record_reader.cpp" "$SI/manifest_reader.cpp" "$SI/manifest_routes.cpp" \
  "$SI/manifest_loader.cpp" "$SI/error.cpp" "$FUZZ_ROOT/platform/unicode.cpp" \
  "$FUZZ_ROOT/common/debug_format.cpp" "$FUZZ_ROOT/common/error_value.cpp" \
  "$FUZZ_ROOT/common/json.cpp" "$FUZZ_ROOT/common/log.cpp" -lspdlog -lfmt -licuuc
fuzz_run manifest_fuzz 4096 "$HERE/corpus/manifest" "$SI/tests/fixtures/manifest" -- "$@"
