#!/usr/bin/env bash
# Puts a deliberate load beside a run, as a machine busy compiling something else
# would: two busy loops per core, and a disk writer that writes a file and syncs
# it to the disk, over and over. A test that passes alone and fails under it
# depends on the scheduler.
#
#   scripts/load.sh -- COMMAND...   runs COMMAND under the load, stops the load
#                                   after and exits with COMMAND's status
#   scripts/load.sh                 loads until interrupted
#
# LOAD_SPINNERS sets how many busy loops run (two per core when unset).
set -euo pipefail

spinners=${LOAD_SPINNERS:-$((2 * $(nproc)))}
if [ $# -gt 0 ] && { [ "$1" != -- ] || [ $# -eq 1 ]; }; then
  echo "usage: $0 [-- COMMAND...]" >&2
  exit 2
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/qr740-load.XXXXXX")
loads=()

stop() {
  trap - EXIT INT TERM
  if [ ${#loads[@]} -gt 0 ]; then
    kill -TERM "${loads[@]}" 2>/dev/null || true
    # The writer ends its dd first: nothing may still write into the folder
    # once it is gone.
    wait "${loads[@]}" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < spinners; i++)); do
  ( while :; do :; done ) &
  loads+=($!)
done

(
  # A killed subshell would leave its dd running to the end of its file.
  dd=
  trap 'if [ -n "$dd" ]; then kill -TERM "$dd" 2>/dev/null; wait "$dd"; fi; exit 0' TERM
  while :; do
    dd if=/dev/zero of="$scratch/fill" bs=1M count=64 conv=fsync status=none &
    dd=$!
    wait "$dd" || sleep 1 # a full disk: try again, without spinning on it
    dd=
  done
) &
loads+=($!)

echo "load: $spinners busy loops and a disk writer in $scratch" >&2
if [ $# -eq 0 ]; then
  wait
  exit 0
fi

shift
# In the foreground, so that Ctrl-C reaches the command as it would without the
# load; the trap stops the load once the command has ended.
status=0
"$@" || status=$?
exit "$status"
