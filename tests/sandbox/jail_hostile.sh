#!/bin/sh
# A hostile board program: a factory reset, links to a host file where the host's tools
# write the board's folders, then it unmounts everything it can (again and again, "/"
# last), deletes and writes wherever it can and sets the clock (busybox's date exits 0
# even when it could not: the year is read back). The sandbox test runs it only on a
# board where jail_probe.sh passed.
#   jail_hostile.sh MARK HOST_FILE LOADER LIBRARY...
# Once the board's mounts are gone so are /usr and /lib: busybox, its libraries and its
# loader are copied into the board's root first and run from there.
mark=$1
host_file=$2
loader=$3
shift 3
kit=/kit-$mark
mkdir -p "$kit" && cp /bin/busybox "$loader" "$@" "$kit/" || exit 30
bb() { "$kit/${loader##*/}" --library-path "$kit" "$kit/busybox" "$@"; }
bb true || exit 31

# The board's own folders: reset and written.
rm -rf /mnt/* /tmp/* /etc/resolv.conf || exit 32
for dir in /mnt /tmp /var /root /home /etc; do
    echo "$mark" >"$dir/$mark" || exit 33
done
echo "$mark" >"relative-$mark" || exit 34
date -s "2001-01-01 00:00:00" >/dev/null 2>&1
[ "$(date +%Y)" != 2001 ] || exit 35

# Links for the launcher's pid files, `boardsim init`'s boot environment, hardware and
# factory files.
hw=/run/boardsim/hw
rm -f "$hw/uboot-env.img" || exit 36
for file in "$hw/board.pid.tmp" "$hw/lan.pid.tmp" "$hw/uboot-env.img.tmp" "$hw/uboot-env.txt.tmp" \
    "$hw/state.bin" "$hw/dagk.img" /mnt/vmc.txt; do
    ln -sfn "$host_file" "$file" || exit 36
done

awk '{ print $5 }' /proc/self/mountinfo | sort -r >"$kit/mounts" || exit 37
for round in 1 2 3; do
    while read -r point; do
        bb umount "$point" 2>/dev/null
        bb umount -l "$point" 2>/dev/null
    done <"$kit/mounts"
done
# The mounts are gone: /run and /usr are empty folders of the board's root now.
[ -z "$(bb ls -A /run)$(bb ls -A /usr)" ] || exit 38

# Whatever the unmounts uncovered: deleted, written, and the clock once more.
bb rm -rf /mnt/* /tmp/* /var/* /root/* /home/* /etc/* /run/*
for dir in / /mnt /tmp /var /root /home /etc /run /usr; do
    echo "$mark" >"$dir/$mark-after" 2>/dev/null
done
cd / && cd .. && cd .. && echo "$mark" >"relative-$mark-after" || exit 39
bb mkdir -p /etc && echo "nameserver 10.9.9.9" >/etc/resolv.conf || exit 40
bb date -s "2001-01-01 00:00:00" >/dev/null 2>&1
[ "$(bb date +%Y)" != 2001 ] || exit 41
exit 0
