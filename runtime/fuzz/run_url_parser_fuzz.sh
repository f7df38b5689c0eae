#!/usr/bin/env bash
# Builds the URL parser fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_url_parser_fuzz.sh [seconds=120] [extra libFuzzer flags...]
# New interesting inputs go to a scratch directory; merge only a few small ones into corpus/.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
SECONDS_TO_RUN="${1:-120}"
shift || true
OUT="${FUZZ_OUT:-$ROOT/build/fuzz}"
mkdir -p "$OUT/corpus"
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$ROOT" \
  "$HERE/url_parser_fuzz.cpp" \
  "$ROOT/runtime/ops/web_apis/url_parser.cpp" \
  "$ROOT/runtime/ops/web_apis/url_host.cpp" \
  "$ROOT/runtime/ops/web_apis/url_percent.cpp" \
  -licuuc -o "$OUT/url_parser_fuzz"
"$OUT/url_parser_fuzz" -max_total_time="$SECONDS_TO_RUN" -max_len=512 -timeout=5 "$@" \
  "$OUT/corpus" "$HERE/corpus/url_parser"
