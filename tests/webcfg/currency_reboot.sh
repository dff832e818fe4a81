#!/bin/bash
# Runs the currency-change program on a fresh board and checks that the board rebooted
# after driving the reboot line (GPIO 9) low.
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
status=$("$boardsim" ctl "$dir" status) || { echo "no board status"; exit 1; }
fail=0
echo "$out" | grep -q "dag currency ETC" || { echo "FAIL: first analysis did not take ETC"; fail=1; }
echo "$out" | grep -q "no reboot" && { echo "FAIL: analysis came back"; fail=1; }
python3 - "$status" <<'PY' || fail=1
import json, sys
s = json.loads(sys.argv[1])
ok = True
if s["events"]["reboot"] != 1:
    print("FAIL: reboots recorded:", s["events"]["reboot"]); ok = False
if s["gpio"]["levels"].get("9") != 0:
    print("FAIL: GPIO 9 not low:", s["gpio"]["levels"]); ok = False
sys.exit(0 if ok else 1)
PY
[ $fail -eq 0 ] && rm -rf -- "$dir"
exit $fail
