#!/bin/sh
# Runs `tessivo demo RIG` twice in two new machine directories and compares what the runs left: the
# reports (the directory names aside), every screenshot and the saved registry. The simulated PC moves
# its clock only as the machine runs, never with the host's speed or scheduling, so the two must be equal.
#   demo_twice.sh TESSIVO RIG WORKDIR
set -eu
tessivo=$1 rig=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
for run in first second; do
  "$tessivo" demo "$rig" --dir "$work/$run" > "$work/$run.txt" 2>&1 || { echo "the $run run failed"; exit 1; }
  sed "s|$work/$run|DIR|g" "$work/$run.txt" > "$work/$run.report"
done
if ! diff "$work/first.report" "$work/second.report"; then
  echo "the two reports differ"
  exit 1
fi
files=$(cd "$work/first" && find . -type f \( -name '*.png' -o -name '*.reg' \) | sort)
[ -n "$files" ] || { echo "the first run left no screenshots and no registry"; exit 1; }
count=0
for f in $files; do
  cmp -s "$work/first/$f" "$work/second/$f" || { echo "the runs left different $f"; exit 1; }
  count=$((count + 1))
done
[ "$(cd "$work/second" && find . -type f \( -name '*.png' -o -name '*.reg' \) | wc -l)" -eq "$count" ] ||
  { echo "the second run left other files"; exit 1; }
grep "virtual time at shut-down" "$work/first.report"
echo "two runs of $rig: the same report, $count identical screenshots and registry files"
