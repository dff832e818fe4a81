#!/bin/bash
# Runs the currency-change program on a fresh board, then checks from the board's recorded
# hardware that it drove the reboot line (GPIO 9) low and rebooted.
#   currency_reboot.sh BOARDSIM BOARD_DIR PROGRAM SHARE...
set -u
boardsim=$1
dir=$2
program=$3
shift 3
shares=()
for s in "$@"; do shares+=(--share "$s"); done

rm -rf -- "$dir"
"$boardsim" init "$dir" || exit 125
out=$("$boardsim" run "$dir" "${shares[@]}" -- "$program" 2>&1)
echo "$out"
fail=0
echo "$out" | grep -q "dag currency ETC" || { echo "FAIL: the first analysis did not take ETC"; fail=1; }
echo "$out" | grep -q "no reboot" && { echo "FAIL: the analysis came back"; fail=1; }
"$program" check "$dir/hw" || fail=1
[ $fail -eq 0 ] && rm -rf -- "$dir"
exit $fail
