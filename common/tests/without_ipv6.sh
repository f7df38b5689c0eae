#!/usr/bin/env bash
# Runs a command in a new user and network namespace whose loopback is up with IPv6 turned off.
# Exits 77 (skipped) where namespaces cannot be made here. Usage: without_ipv6.sh COMMAND...
set -u
if ! command -v unshare >/dev/null || ! unshare -rn true 2>/dev/null; then
  echo "without_ipv6: cannot make a network namespace here (unshare missing or not permitted)"
  exit 77
fi
exec unshare -rn bash -c '
  ip link set lo up 2>/dev/null || { echo "without_ipv6: cannot bring the loopback up"; exit 77; }
  echo 1 > /proc/sys/net/ipv6/conf/lo/disable_ipv6 2>/dev/null ||
    { echo "without_ipv6: cannot turn IPv6 off on the loopback"; exit 77; }
  BRISENDAL_TEST_NO_IPV6=1 exec "$@"' without_ipv6 "$@"
