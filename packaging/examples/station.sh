#!/bin/sh
rs485-upgrade -q -p COM1 -a 55 fw.bin
rc=$?
[ "$rc" -eq 0 ] || { echo "station failed (exit $rc)" >&2; exit 1; }
