#!/bin/sh
# Stand-in for a program the dev dashboard starts as a service (the functions tool through "npx",
# a package manager running "dev"). It records how it was started, prints lines on both streams
# and then behaves as its mode says.
#
# Called as: service_stub.sh NAME ARGS... (the wrappers npx, pnpm and yarn do this).
# Environment:
#   STUB_RECORD_DIR   directory for the records (required):
#                     NAME.argv (one argument a line), NAME.cwd, NAME.force_color ("unset" when
#                     not set), NAME.pid, NAME.grandchild.pid, and NAME.events, to which each
#                     instance appends "start PID", and "term PID" when SIGTERM reaches it.
#   STUB_<NAME>_MODE  (NAME upper-cased, "-" as "_"; e.g. STUB_NPX_MODE):
#                     serve (default) - stays with a grandchild until SIGTERM, then exits 0;
#                     ignore-term     - ignores SIGTERM (so does its grandchild);
#                     exit-3          - exits with status 3 after its lines;
#                     exit-0          - exits with status 0 after its lines;
#                     leave-grandchild - exits with status 0, its grandchild running on;
#                     busy            - keeps one core busy until signalled;
#                     exit-later      - serves for STUB_EXIT_AFTER seconds (default 3), then
#                                       exits with status 0;
#                     flood           - prints numbered lines without pause until signalled.
name="$1"
shift
dir="${STUB_RECORD_DIR:?STUB_RECORD_DIR must name the record directory}"
printf '%s\n' "$@" > "$dir/$name.argv"
pwd > "$dir/$name.cwd"
printf '%s\n' "${FORCE_COLOR-unset}" > "$dir/$name.force_color"
mode_var="STUB_$(printf '%s' "$name" | tr 'a-z-' 'A-Z_')_MODE"
eval "mode=\${$mode_var:-serve}"

printf '\033[32mready\033[0m in 5 ms\n'
printf 'crlf line\r\n'
printf 'cursor \033[2J\033[H\033[10;10Hmoved\033[A\033[K\033]0;owned\007 done\n'
printf 'bad \377 byte\n'
head -c 20000 /dev/zero | tr '\0' x
echo
printf 'error: x\nError y\nwarning z\nWarning w\nerror and warn\nWARN upper\nok\n'
echo "stderr line" >&2

case "$mode" in
  exit-3) echo "start $$" >> "$dir/$name.events"; echo $$ > "$dir/$name.pid"; exit 3 ;;
  exit-0) echo "start $$" >> "$dir/$name.events"; echo $$ > "$dir/$name.pid"; exit 0 ;;
  ignore-term) trap '' TERM ;;
  busy) ;;
  *) trap 'echo "term $$" >> "$dir/$name.events"; exit 0' TERM ;;
esac
echo "start $$" >> "$dir/$name.events"
if [ "$mode" = flood ]; then
  echo $$ > "$dir/$name.pid"
  i=0
  while :; do
    echo "flood line $i"
    i=$((i + 1))
  done
fi
if [ "$mode" = busy ]; then
  echo $$ > "$dir/$name.pid"
  while :; do :; done
fi
sleep 600 &
echo $! > "$dir/$name.grandchild.pid"
echo $$ > "$dir/$name.pid"
[ "$mode" = leave-grandchild ] && exit 0
if [ "$mode" = exit-later ]; then
  sleep "${STUB_EXIT_AFTER:-3}"
  kill "$(cat "$dir/$name.grandchild.pid")" 2>/dev/null
  exit 0
fi
# Waits in short sleeps so a trapped signal is taken at once; a bare `wait` would spin once the
# grandchild is gone (a stub orphaned by a killed test run would then hold a CPU).
while :; do
  sleep 1 &
  wait $!
done
