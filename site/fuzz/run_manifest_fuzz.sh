#!/usr/bin/env bash
# Builds the manifest reader fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_manifest_fuzz.sh [seconds=120] [extra libFuzzer flags...]
# New interesting inputs go to a scratch directory; merge only a few small ones into corpus/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SECONDS_TO_RUN="${1:-120}"
shift || true
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
mkdir -p "$OUT/manifest_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -I"$ROOT" \
  "$HERE/manifest_fuzz.cpp" \
  "$ROOT/site/record_reader.cpp" \
  "$ROOT/site/manifest_reader.cpp" \
  "$ROOT/site/manifest_routes.cpp" \
  "$ROOT/site/manifest_loader.cpp" \
  "$ROOT/site/error.cpp" \
  "$ROOT/platform/unicode.cpp" \
  "$ROOT/common/debug_format.cpp" \
  "$ROOT/common/error_value.cpp" \
  "$ROOT/common/json.cpp" \
  "$ROOT/common/log.cpp" \
  -lspdlog -lfmt -licuuc -o "$OUT/manifest_fuzz"
"$OUT/manifest_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 -timeout=5 "$@" \
  "$OUT/manifest_corpus" "$HERE/corpus/manifest" "$ROOT/site/tests/fixtures/manifest"
