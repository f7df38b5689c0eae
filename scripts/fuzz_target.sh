# Sourced by the libFuzzer run scripts (*/fuzz/run_*_fuzz.sh): builds one fuzz target with
# clang's libFuzzer (+ASan/UBSan) and runs it for a while. New interesting inputs go to a scratch
# corpus under FUZZ_OUT (default build/fuzz); merge only a few small ones into a corpus/ folder.
FUZZ_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
FUZZ_OUT="${FUZZ_OUT:-$FUZZ_ROOT/build/fuzz}"

# fuzz_build NAME COMPILER_ARGS...: sources, defines and libraries, in link order.
fuzz_build() {
  local name="$1"
  shift
  mkdir -p "$FUZZ_OUT/${name}_corpus"
  clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$FUZZ_ROOT" "$@" -o "$FUZZ_OUT/$name"
}

# fuzz_run NAME MAX_LEN SEED_DIRS... -- [seconds=120] [extra libFuzzer flags...]
fuzz_run() {
  local name="$1" max_len="$2"
  shift 2
  local seeds=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    seeds+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local seconds="${1:-120}"
  shift || true
  "$FUZZ_OUT/$name" -max_total_time="$seconds" -max_len="$max_len" -timeout=5 "$@" \
    "$FUZZ_OUT/${name}_corpus" "${seeds[@]}"
}
