#!/usr/bin/env bash
# Builds the request reading fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_request_fuzz.sh [seconds=120] [extra libFuzzer flags...]
# New interesting inputs go to a scratch directory; merge only a few small ones into corpus/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SECONDS_TO_RUN="${1:-120}"
shift || true
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
mkdir -p "$OUT/request_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -I"$ROOT" \
  "$HERE/request_fuzz.cpp" \
  "$ROOT/common/http/input_limits.cpp" \
  "$ROOT/common/json.cpp" -lfmt -o "$OUT/request_fuzz"
"$OUT/request_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -timeout=5 "$@" \
  "$OUT/request_corpus" "$HERE/corpus/request"
