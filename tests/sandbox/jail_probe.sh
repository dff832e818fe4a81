#!/bin/sh
# Harmless checks, run inside a board, that its jail is in place; the sandbox test runs
# anything destructive on the board only when these pass. A distinct status per check.
#   jail_probe.sh HOST_CANARY TMP_CANARY OTHER_BOARD_FILE OTHER_BOARD_SLEEP
canary=$1
tmp_canary=$2
other_file=$3
other_sleep=$4

# Programs start in the board's "/".
[ "$(pwd)" = / ] || exit 10

# Capabilities a board never has: DAC_READ_SEARCH 2, SYS_MODULE 16, SYS_RAWIO 17,
# SYS_PTRACE 19, SYS_BOOT 22, SYS_TIME 25, MKNOD 27, SYSLOG 34, WAKE_ALARM 35,
# PERFMON 38, BPF 39.
for set in CapBnd CapPrm CapEff; do
    caps=$(sed -n "s/^$set:[[:space:]]*//p" /proc/self/status)
    [ -n "$caps" ] || exit 11
    for cap in 2 16 17 19 22 25 27 34 35 38 39; do
        [ $(((0x$caps >> cap) & 1)) -eq 0 ] || { echo "probe: capability $cap in $set" >&2; exit 12; }
    done
done

# Host files are out of sight, by their path and by the ways round.
for path in "$canary" "$tmp_canary" "/proc/1/root$canary" "/../../..$canary" "/proc/self/root/..$canary" \
    "/proc/1/cwd/../..$canary" "/mnt/../..$canary"; do
    [ ! -e "$path" ] || { echo "probe: host file seen at $path" >&2; exit 13; }
done

# One mount on "/", a tmpfs (the host's root is detached); the board's own folders are
# tmpfs, /etc its overlay, /mnt its flash; no block device in /dev.
[ "$(stat -f -c %T /)" = tmpfs ] || exit 14
[ "$(awk '$5 == "/"' /proc/self/mountinfo | wc -l)" -eq 1 ] || exit 15
for dir in /tmp /run /var /root /home /dev; do
    [ "$(awk -v d=$dir '$5 == d { print $(NF - 2) }' /proc/self/mountinfo)" = tmpfs ] ||
        { echo "probe: $dir is not the board's own tmpfs" >&2; exit 16; }
done
grep -q " /etc .* - overlay " /proc/self/mountinfo || exit 17
[ -e /mnt/board-flash-mark ] || exit 18
[ -z "$(find /dev -type b)" ] || exit 19

# No mount can be made or made writable, and no namespace entered. Tried in a
# throw-away mount namespace: even a mount that worked would stay there.
out=$(unshare -m --propagation unchanged mount -t tmpfs none /mnt 2>&1) && exit 20
case "$out" in *"permission denied"* | *"not permitted"*) ;; *) echo "probe: mount: $out" >&2; exit 21 ;; esac
out=$(unshare -m --propagation unchanged mount -o remount,rw,bind /usr 2>&1) && exit 22
nsenter -m -t 1 true 2>/dev/null && exit 23
# File-system wide requests are refused: a thaw of a file system that is not frozen
# does nothing where it is allowed, and fails with EINVAL instead of EPERM.
out=$(fsfreeze -u /usr 2>&1) && exit 26
case "$out" in *"not permitted"*) ;; *) echo "probe: fsfreeze: $out" >&2; exit 27 ;; esac

# Nothing of the other board.
[ ! -e "/mnt/$other_file" ] && [ ! -e "/tmp/$other_file" ] || exit 24
ps -eo args | grep -q "^sleep $other_sleep" && exit 25
exit 0
