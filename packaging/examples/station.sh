#!/bin/sh
# One device per call, its serial number from the line's scanner:
#   station.sh SN0042
# Never stops for a person (a downgrade is refused, not asked), goes on as
# soon as the device is back from each restart, and appends one JSON record
# per device to station.jsonl.
serial=${1:?usage: station.sh SERIAL}
rs485-upgrade -q --no-downgrade --poll-ready --json --tag serial="$serial" \
  --tag station=B3 -p COM1 -a 55 fw.bin >>station.jsonl
rc=$?
[ "$rc" -eq 0 ] || { echo "station failed (exit $rc)" >&2; exit "$rc"; }
