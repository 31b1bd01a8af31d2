#!/usr/bin/env bash
# The service unit as systemd reads it: `systemd-analyze verify` finds nothing
# to say, with its programs taken from the build (PROGRAM_DIR), and the exposure
# figure of `systemd-analyze security` is at most 2.5. Exits 77 (skipped) only
# where systemd-analyze is absent.
#   unit_test.sh UNIT PROGRAM_DIR
set -euo pipefail
unit=$1 programs=$2
command -v systemd-analyze >/dev/null || {
  echo "systemd-analyze is not installed; skipped"
  exit 77
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sed "s|/usr/bin/vornhost|$programs/vornhost|" "$unit" >"$work/vornhost.service"
if ! grep -q "^ExecStart=$programs/vornhost run" "$work/vornhost.service"; then
  echo "the unit's ExecStart is not /usr/bin/vornhost run" >&2
  exit 1
fi
# verify only warns of a key it does not know; any word from it is a fault.
said=$(systemd-analyze verify "$work/vornhost.service" 2>&1) || true
if [ -n "$said" ]; then
  echo "$said" >&2
  exit 1
fi
report=$(systemd-analyze security --offline=true "$work/vornhost.service")
figure=$(sed -n 's/.*Overall exposure level for vornhost.service: \([0-9.]*\).*/\1/p' <<<"$report")
if [ -z "$figure" ]; then
  echo "no exposure figure in:" >&2
  echo "$report" >&2
  exit 1
fi
echo "exposure $figure"
if ! awk -v figure="$figure" 'BEGIN { exit !(figure <= 2.5) }'; then
  echo "$report" >&2
  echo "exposure $figure is above 2.5" >&2
  exit 1
fi
