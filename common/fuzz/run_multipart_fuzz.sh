#!/usr/bin/env bash
# Builds the multipart parser fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_multipart_fuzz.sh [seconds=120] [extra libFuzzer flags...]
# New interesting inputs go to a scratch directory; merge only a few small ones into corpus/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SECONDS_TO_RUN="${1:-120}"
shift || true
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
mkdir -p "$OUT/multipart_corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DSPDLOG_FMT_EXTERNAL -I"$ROOT" \
  "$HERE/multipart_fuzz.cpp" \
  "$ROOT/common/http/multipart.cpp" "$ROOT/common/http/request.cpp" "$ROOT/common/http/error.cpp" \
  "$ROOT/common/json.cpp" -lfmt -o "$OUT/multipart_fuzz"
"$OUT/multipart_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=1024 -timeout=5 "$@" \
  "$OUT/multipart_corpus" "$HERE/corpus/multipart"
