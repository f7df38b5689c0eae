#!/usr/bin/env bash
# Builds the URL parser fuzz target with clang's libFuzzer (+ASan/UBSan) and runs it.
# Usage: run_url_parser_fuzz.sh [seconds=120] [extra libFuzzer flags...]
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
source "$HERE/../../scripts/fuzz_target.sh"
fuzz_build url_parser_fuzz "$HERE/url_parser_fuzz.cpp" \
  "$FUZZ_ROOT/runtime/ops/web_apis/url_parser.cpp" "$FUZZ_ROOT/runtime/ops/web_apis/url_host.cpp" \
  "$FUZZ_ROOT/runtime/ops/web_apis/url_percent.cpp" -licuuc
fuzz_run url_parser_fuzz 512 "$HERE/corpus/url_parser" -- "$@"
