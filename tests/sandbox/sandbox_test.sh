#!/bin/bash
# Host-side checks of the board sandbox.
#   sandbox_test.sh BOARDSIM WORKDIR CASE
# Every case uses its own boards under WORKDIR/CASE so cases can run in parallel.
set -u

BOARDSIM=$1
CASE=$3
W=$2/$CASE
SCRIPT_DIR=$(cd "$(dirname "$0")" && pwd)
SOURCE_TEMPLATE=$SCRIPT_DIR/../../boardsim/rootfs/etc

fail() {
    echo "FAIL [$CASE]: $*" >&2
    exit 1
}

# Launchers started in the background and host files made by the case; a failing case
# must not leave them behind.
LAUNCHERS=()
HOST_FILES=()
clean_up() {
    local pid
    rm -rf -- "${HOST_FILES[@]}"
    for pid in "${LAUNCHERS[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${LAUNCHERS[@]}"; do
        wait "$pid" 2>/dev/null
    done
}
trap clean_up EXIT

new_board() {
    rm -rf -- "$1"
    "$BOARDSIM" init "$1" >/dev/null || fail "boardsim init $1"
}

# What a board must not leave on the host: mount points, network links, named network
# namespaces, and processes of this case (boardsim launchers, inits and LAN holders name
# the board folder; programs started inside use a sleep time unique to the case).
snapshot() {
    awk '{print $5}' /proc/self/mountinfo | sort
    ip -o link show | awk -F': ' '{print $2}' | sort
    ls /run/netns 2>/dev/null
    ps -eo pid=,args= | grep -e "$W" -e "sleep $SLEEP_MARK" | grep -v -e grep -e sandbox_test.sh
}

expect_no_leftovers() {
    local after
    # Network namespaces and links of a board go away asynchronously; allow a moment.
    for _ in $(seq 1 30); do
        after=$(snapshot)
        [ "$after" = "$BEFORE" ] && return 0
        sleep 0.1
    done
    diff <(echo "$BEFORE") <(echo "$after") >&2
    fail "$1: the host changed"
}

wait_up() {
    for _ in $(seq 1 100); do
        [ -s "$1/hw/board.pid" ] && return 0
        sleep 0.1
    done
    fail "board $1 did not come up"
}

in_board() {
    local dir=$1
    shift
    "$BOARDSIM" exec "$dir" -- sh -c "$*"
}

# Two booted boards: files, message queues and processes of one are invisible to the
# other and to the host; a second start or an init of a running board is refused.
case_two_boards() {
    local a=$W/a b=$W/b
    HOST_FILES+=("/tmp/boardsim-only-a.$$")
    new_board "$a"
    new_board "$b"
    printf '# nothing\n' >"$a/rootfs/etc/boardsim/startup"
    printf '# nothing\n' >"$b/rootfs/etc/boardsim/startup"
    BEFORE=$(snapshot)
    "$BOARDSIM" boot "$a" >"$W/a.log" 2>&1 &
    local boot_a=$!
    LAUNCHERS+=("$boot_a")
    "$BOARDSIM" boot "$b" >"$W/b.log" 2>&1 &
    local boot_b=$!
    LAUNCHERS+=("$boot_b")
    wait_up "$a"
    wait_up "$b"

    in_board "$a" "echo A >/mnt/only-a && echo A >/tmp/boardsim-only-a.$$ && ipcmk -Q -p 0600 >/dev/null &&
                   (sleep $SLEEP_MARK >/dev/null 2>&1 &)" || fail "setting up board a"
    local key
    key=$(in_board "$a" "ipcs -q" | awk '$1 ~ /^0x/ {print $1}')
    [ -n "$key" ] || fail "board a has no message queue"
    in_board "$a" "ps -eo args | grep -q '^sleep $SLEEP_MARK'" || fail "board a does not see its own process"

    in_board "$b" "test ! -e /mnt/only-a && test ! -e /tmp/boardsim-only-a.$$" || fail "board b sees board a's files"
    in_board "$b" "ipcs -q" | grep -q -- "$key" && fail "board b sees board a's message queue"
    ipcs -q | grep -q -- "$key" && fail "the host sees board a's message queue"
    in_board "$b" "ps -eo args" | grep -q "^sleep $SLEEP_MARK" && fail "board b sees board a's processes"
    in_board "$b" "ps -eo args" | grep -q -- "boardsim boot $a" && fail "board b sees board a's init"
    [ -e /tmp/boardsim-only-a.$$ ] && fail "board a's /tmp reached the host"
    [ -e "$a/flash/only-a" ] || fail "board a's /mnt is not its flash folder"
    [ -e "$b/flash/only-a" ] && fail "board a's flash reached board b"

    local out
    out=$("$BOARDSIM" run "$a" -- echo RAN 2>&1) && fail "a second start of a running board was accepted"
    [[ "$out" == *RAN* ]] && fail "a second start of a running board ran its command"
    "$BOARDSIM" init "$a" 2>/dev/null && fail "init of a running board was accepted"

    "$BOARDSIM" stop "$a" || fail "stop a"
    "$BOARDSIM" stop "$b" || fail "stop b"
    wait "$boot_a" || fail "boot a ended with $?"
    wait "$boot_b" || fail "boot b ended with $?"
    [ -e "$a/hw/board.pid" ] && fail "board.pid left after stop"
    expect_no_leftovers "after boot and stop"
}

# A board that rewrites its resolver and hosts files and wipes /mnt and /tmp changes
# nothing of the host's; the board's own /etc changes last one boot only.
case_host_untouched() {
    local d=$W/board
    new_board "$d"
    mkdir -p "$W/host"
    cp /etc/resolv.conf "$W/host/resolv.conf"
    cp /etc/hosts "$W/host/hosts"
    ls -la --time-style=full-iso /mnt >"$W/host/mnt.list"
    local canary
    canary=$(mktemp -d /tmp/boardsim-canary.XXXXXX)
    HOST_FILES+=("$canary")
    echo canary >"$canary/file"
    touch "$d/flash/board-flash-mark"

    # The guards keep the wipe from touching anything but the board's own folders even
    # if the sandbox were broken.
    "$BOARDSIM" run "$d" -- sh -c '
        test -e /mnt/board-flash-mark || exit 90
        grep -q " /etc .* - overlay " /proc/self/mountinfo || exit 89
        test "$(ls -A /tmp | tr "\n" " ")" = "lock_file log " || exit 91
        echo "nameserver 10.9.9.9" >/etc/resolv.conf &&
        echo "10.9.9.9 elsewhere" >>/etc/hosts &&
        echo x >/mnt/x && mkdir -p /mnt/etc/deep && echo x >/tmp/x || exit 92
        rm -rf /tmp/* /mnt/* || exit 93
        test -z "$(ls -A /tmp)$(ls -A /mnt)" || exit 94
        grep -q 10.9.9.9 /etc/resolv.conf || exit 95' || fail "the board's writes and reset failed ($?)"

    cmp -s /etc/resolv.conf "$W/host/resolv.conf" || fail "host /etc/resolv.conf changed"
    cmp -s /etc/hosts "$W/host/hosts" || fail "host /etc/hosts changed"
    ls -la --time-style=full-iso /mnt | cmp -s - "$W/host/mnt.list" || fail "host /mnt changed"
    [ "$(cat "$canary/file" 2>/dev/null)" = canary ] || fail "host /tmp was wiped"
    [ -e /tmp/x ] && fail "the board's /tmp reached the host"
    [ -z "$(ls -A "$d/flash")" ] || fail "the reset did not reach the board's flash"
    cmp -s "$d/rootfs/etc/resolv.conf" "$SOURCE_TEMPLATE/resolv.conf" || fail "the board's firmware image changed"
    "$BOARDSIM" run "$d" -- sh -c 'grep -q "^nameserver 192.168.1.1$" /etc/resolv.conf && ! grep -q 10.9.9.9 /etc/hosts' ||
        fail "the board's /etc writes outlived the boot"
}

# A run passes the whole command line and ends when its command ends, taking the
# command's children with it; a launcher stopped with SIGTERM or killed outright leaves
# nothing behind either.
case_cleanup() {
    local d=$W/board
    new_board "$d"
    BEFORE=$(snapshot)
    local start=$SECONDS
    "$BOARDSIM" run "$d" -- sh -c "sleep $SLEEP_MARK & setsid sleep $SLEEP_MARK & exit 3"
    local status=$?
    [ "$status" -eq 3 ] || fail "run exited $status, not the command's 3"
    [ $((SECONDS - start)) -le 5 ] || fail "run did not end promptly"
    "$BOARDSIM" run "$d" -- sh -c 'exit $#' x $(seq 1 40)
    status=$?
    [ "$status" -eq 40 ] || fail "the command got $status of 40 arguments"
    expect_no_leftovers "after run"

    local sig
    for sig in TERM KILL; do
        "$BOARDSIM" run "$d" -- sleep "$SLEEP_MARK" >"$W/run.log" 2>&1 &
        local launcher=$!
        LAUNCHERS+=("$launcher")
        wait_up "$d"
        kill -"$sig" "$launcher"
        wait "$launcher"
        status=$?
        if [ "$sig" = TERM ]; then
            [ "$status" -eq 143 ] || fail "run stopped with SIGTERM exited $status"
        fi
        expect_no_leftovers "after SIG$sig to the launcher"
        rm -f "$d/hw/board.pid" "$d/hw/lan.pid"
    done
}

# When an isolation step fails, nothing runs and nothing is left.
case_fail_closed() {
    local d=$W/board
    new_board "$d"
    BEFORE=$(snapshot)
    local out status
    # share | expected message
    local cases=(
        "/|refused"
        "/etc|refused"
        "/tmp/|refused"
        "/mnt|refused"
        "/var/run|refused"
        "/root|refused"
        "relative/path|absolute"
        "/proc/$$|board not started"
        "$W/does-not-exist|No such file"
    )
    local entry share want
    for entry in "${cases[@]}"; do
        share=${entry%%|*}
        want=${entry#*|}
        out=$("$BOARDSIM" run "$d" --share "$share" -- echo RAN 2>&1)
        status=$?
        [ "$status" -ne 0 ] || fail "--share $share: exit status 0"
        [[ "$out" == *RAN* ]] && fail "--share $share: the command ran"
        [[ "$out" == *"$want"* ]] || fail "--share $share: message \"$out\" lacks \"$want\""
    done

    # The boot environment configuration must be the board's and name a file of the
    # board's hardware folder (never a host device): content ("-": none) | message.
    local fw=$d/rootfs/etc/fw_env.config
    cp "$fw" "$W/fw_env.config"
    local fw_cases=(
        "-|No such file"
        "/dev/mtd0 0x0000 0x10000|not a file of the board"
        "/run/boardsim/hw/../../../etc/hostname 0x0000 0x10000|not a file of the board"
        "/run/boardsim/hw/missing.img 0x0000 0x10000|not a file of the board"
        "# nothing but a comment|names no boot environment"
    )
    local content
    for entry in "${fw_cases[@]}"; do
        content=${entry%%|*}
        want=${entry#*|}
        rm -f "$fw"
        [ "$content" = - ] || printf '%s\n' "$content" >"$fw"
        out=$("$BOARDSIM" run "$d" -- echo RAN 2>&1) && fail "fw_env.config \"$content\": the board started"
        [[ "$out" == *RAN* ]] && fail "fw_env.config \"$content\": the command ran"
        [[ "$out" == *"board not started"*"$want"* ]] || fail "fw_env.config \"$content\": message \"$out\""
    done
    cp "$W/fw_env.config" "$fw"

    out=$("$BOARDSIM" run "$d" -- echo RAN 2>&1 </) && fail "a board started with a host folder as its input"
    [[ "$out" == *"descriptor 0 is a folder"* && "$out" != *RAN* ]] || fail "folder as input: \"$out\""

    mv "$d/rootfs" "$d/rootfs.away"
    out=$("$BOARDSIM" run "$d" -- echo RAN 2>&1) && fail "a board without rootfs started"
    [[ "$out" == *RAN* ]] && fail "a board without rootfs ran its command"
    [[ "$out" == *rootfs* ]] || fail "missing rootfs not named: $out"
    mv "$d/rootfs.away" "$d/rootfs"

    out=$(setpriv --reuid=65534 --regid=65534 --clear-groups "$BOARDSIM" run "$d" -- echo RAN 2>&1) &&
        fail "a board started without root"
    [[ "$out" == *root* && "$out" != *RAN* ]] || fail "no clear message without root: $out"

    "$BOARDSIM" run "$d" -- true || fail "the board does not start after the failures"
    expect_no_leftovers "after failed starts"
}

# init keeps an existing board's flash and boot environment and renews its rootfs; eth0
# reaches the LAN host once addressed; the board tools record their events; the
# boot-environment tools work on the board's image.
case_board_io() {
    local d=$W/board
    new_board "$d"
    local mac
    mac=$(fw_printenv -c <(echo "$d/hw/uboot-env.img 0x0000 0x10000") -n ethaddr) || fail "host cannot read the env image"
    [[ "$mac" =~ ^[0-9a-f]{2}(:[0-9a-f]{2}){5}$ ]] || fail "ethaddr \"$mac\" malformed"
    echo keep >"$d/flash/etc/keep.txt"
    echo stale >"$d/rootfs/etc/stale.txt"
    "$BOARDSIM" init "$d" >/dev/null || fail "init of an existing board"
    [ "$(cat "$d/flash/etc/keep.txt")" = keep ] || fail "init of an existing board lost its flash"
    [ "$(fw_printenv -c <(echo "$d/hw/uboot-env.img 0x0000 0x10000") -n ethaddr)" = "$mac" ] ||
        fail "init of an existing board changed its boot environment"
    [ -e "$d/rootfs/etc/stale.txt" ] && fail "init of an existing board kept a stale rootfs"

    "$BOARDSIM" run "$d" -- sh -c "
        ip link show eth0 | grep -q 'state UP\|,UP' || exit 80
        ip -4 addr show eth0 | grep -q inet && exit 81
        ip addr add 192.168.1.50/24 dev eth0 && busybox ping -c1 -W2 192.168.1.1 >/dev/null || exit 82
        test \"\$(fw_printenv -n ethaddr)\" = '$mac' || exit 83
        test -z \"\$(fw_printenv -n mac_write)\" || exit 84
        fw_setenv mac_write 1 || exit 85
        flash_unlock /dev/mtd1 || exit 86
        reboot
        exit 87"
    local status=$?
    [ "$status" -eq 143 ] || fail "board io steps or reboot failed: status $status"
    local events
    events=$("$BOARDSIM" ctl "$d" status | jq -c '.events') || fail "ctl status is not JSON"
    [ "$events" = '{"reboot":1,"flash_unlock":1}' ] || fail "events $events"
    "$BOARDSIM" ctl "$d" fault 3 1 '{"pll_nolock":true}' || fail "ctl fault"
    [ "$("$BOARDSIM" ctl "$d" status | jq -c '.chips[] | select(.qspi==3 and .cs==1) | .faults.pll_nolock')" = 1 ] ||
        fail "ctl fault did not reach the chip"
    "$BOARDSIM" ctl "$d" fault 12 0 '{}' 2>/dev/null && fail "ctl fault took channel 12"
    "$BOARDSIM" ctl "$d" fault 3 1 '{"pll_nolock":' 2>/dev/null && fail "ctl fault took broken JSON"
    [ "$(fw_printenv -c <(echo "$d/hw/uboot-env.img 0x0000 0x10000") -n mac_write)" = 1 ] ||
        fail "fw_setenv inside did not reach the board's image"
    ip -4 addr | grep -q 192.168.1.50 && fail "the board's address reached the host"
    return 0
}

# A factory image: the production line's bad-array files follow board.json's chips and faults.
case_factory() {
    local d=$W/board
    rm -rf -- "$d"
    mkdir -p "$d/hw"
    cat >"$d/hw/board.json" <<'JSON'
{"faults":[{"qspi":0,"cs":1,"bad":[9,3],"flagged":[7]},{"qspi":2,"cs":0,"absent":true},
           {"qspi":5,"cs":3,"pll_nolock":true},{"qspi":7,"cs":2,"weak":[{"array":40,"frames":3}]}]}
JSON
    "$BOARDSIM" init "$d" --factory >/dev/null || fail "init --factory"
    [ "$(wc -l <"$d/flash/vmc.txt")" -eq 46 ] || fail "vmc.txt lists $(wc -l <"$d/flash/vmc.txt") chips"
    grep -qx '0,1,3,7,9,' "$d/flash/vmc.txt" || fail "bad arrays of chip 0,1 not listed in order"
    grep -qx '7,2,40,' "$d/flash/vmc.txt" || fail "weak array of chip 7,2 not listed"
    grep -qx '0,0,' "$d/flash/vmc.txt" || fail "a good chip is not listed"
    grep -q '^2,0,\|^5,3,' "$d/flash/vmc.txt" && fail "a failed chip is listed as good"
    [ "$(cat "$d/flash/vmc_fail.txt")" = "$(printf '2,0,\n5,3,')" ] || fail "vmc_fail.txt: $(cat "$d/flash/vmc_fail.txt")"
    [ "$(cat "$d/flash/vmc_start.txt")" = "enableSelfCheck=0" ] || fail "vmc_start.txt"
    return 0
}

# Boot runs the start-up list supervised (restart after 2 s, output in the console log);
# reboot boots again with a fresh /tmp; stop ends it all.
case_boot() {
    local d=$W/board
    new_board "$d"
    printf '/bin/sh /mnt/tick.sh\n' >"$d/rootfs/etc/boardsim/startup"
    printf 'echo "tick $(date +%%s%%N)"\nexit 3\n' >"$d/flash/tick.sh"
    BEFORE=$(snapshot)
    "$BOARDSIM" boot "$d" >"$W/boot.log" 2>&1 &
    local boot=$!
    LAUNCHERS+=("$boot")
    wait_up "$d"
    # The first two starts of the program, in ms of the board's clock.
    local starts=""
    for _ in $(seq 1 80); do
        starts=$(in_board "$d" "sed -n 's/^tick //p' /tmp/log/console.log" | head -n 2)
        [ "$(echo "$starts" | wc -l)" -ge 2 ] && break
        sleep 0.1
    done
    [ "$(echo "$starts" | wc -l)" -ge 2 ] || fail "the program was not restarted"
    local gap=$(( ($(echo "$starts" | sed -n 2p) - $(echo "$starts" | sed -n 1p)) / 1000000 ))
    [ "$gap" -ge 1900 ] && [ "$gap" -le 5000 ] || fail "restarted after $gap ms, want 2000"
    in_board "$d" "grep -q 'ended (status 3), restart in 2000 ms' /tmp/log/console.log" || fail "no restart line"

    in_board "$d" "touch /tmp/before-reboot"
    local old_pid
    old_pid=$(cat "$d/hw/board.pid")
    in_board "$d" "reboot"
    for _ in $(seq 1 100); do
        [ -s "$d/hw/board.pid" ] && [ "$(cat "$d/hw/board.pid")" != "$old_pid" ] && break
        sleep 0.1
    done
    [ "$(cat "$d/hw/board.pid" 2>/dev/null)" != "$old_pid" ] || fail "the board did not boot again"
    in_board "$d" "test ! -e /tmp/before-reboot && test -e /tmp/lock_file" || fail "/tmp not fresh after reboot"
    for _ in $(seq 1 50); do
        in_board "$d" "grep -q ^tick /tmp/log/console.log" && break
        sleep 0.1
    done
    in_board "$d" "grep -q ^tick /tmp/log/console.log" || fail "no start-up after reboot"
    kill -0 "$boot" || fail "boot ended at reboot"

    "$BOARDSIM" stop "$d" || fail "stop"
    wait "$boot" || fail "boot ended with $?"
    "$BOARDSIM" exec "$d" -- true 2>/dev/null && fail "exec into a stopped board"
    expect_no_leftovers "after boot, reboot and stop"
}

# What a hostile board could change on the host: file contents, the entries of the host's
# top folders (nothing may go), canaries the case planted.
host_state() {
    sha256sum /etc/resolv.conf /etc/hosts "$HOST_CANARY" "$TMP_CANARY"
}
host_entries() {
    local dir
    for dir in / /mnt /root /var /home /etc; do
        ls -A "$dir" | sed "s|^|$dir: |"
    done | sort
}

# A board that took a lease with the real DHCP client turns hostile: a harmless probe
# first shows the jail in place (else nothing destructive runs), then the board resets,
# unmounts everything it can, deletes and writes wherever it can and sets the clock.
# The host's files, clock and a second board running beside it stay as they were.
case_jail() {
    local a=$W/a b=$W/b mark=jailmark-$$-$RANDOM
    new_board "$a"
    new_board "$b"
    printf '# nothing\n' >"$a/rootfs/etc/boardsim/startup"
    printf '# nothing\n' >"$b/rootfs/etc/boardsim/startup"
    touch "$a/flash/board-flash-mark"
    cp "$SCRIPT_DIR/jail_probe.sh" "$SCRIPT_DIR/jail_hostile.sh" "$a/flash/" || fail "copying the scripts"
    # Canaries: one in the case's folder (never shared with a board), one in the host's /tmp.
    mkdir -p "$W/canary"
    HOST_CANARY=$W/canary/file
    echo canary >"$HOST_CANARY"
    TMP_CANARY=$(mktemp /tmp/boardsim-canary.XXXXXX)
    HOST_FILES+=("$TMP_CANARY")
    echo canary >"$TMP_CANARY"
    local state entries clock
    state=$(host_state) || fail "host state"
    entries=$(host_entries)
    clock=$(date +%s)
    BEFORE=$(snapshot)

    "$BOARDSIM" boot "$a" >"$W/a.log" 2>&1 &
    LAUNCHERS+=("$!")
    "$BOARDSIM" boot "$b" >"$W/b.log" 2>&1 &
    LAUNCHERS+=("$!")
    wait_up "$a"
    wait_up "$b"
    in_board "$b" "echo B >/mnt/b-file && echo B >/tmp/b-file && (sleep $SLEEP_MARK >/dev/null 2>&1 &)" ||
        fail "setting up board b"

    "$BOARDSIM" ctl "$a" dhcp on || fail "the LAN's DHCP server did not start"
    in_board "$a" "udhcpc -R -b -p /var/run/udhcpc.eth0.pid -i eth0 >/tmp/udhcpc.log 2>&1" || fail "udhcpc failed"
    local leased=0
    for _ in $(seq 1 100); do
        in_board "$a" "grep -q '^nameserver 192.168.1.1$' /etc/resolv.conf" && leased=1 && break
        sleep 0.1
    done
    [ "$leased" = 1 ] || fail "the board's DHCP client wrote no lease into the board's /etc/resolv.conf"
    in_board "$a" 'ip -4 addr show eth0 | grep -q "inet 192.168.1.1[0-4][0-9]/24" &&
                   kill -0 "$(cat /run/udhcpc.eth0.pid)"' || fail "no lease address, or no pid file in /var/run"

    in_board "$a" "sh /mnt/jail_probe.sh '$HOST_CANARY' '$TMP_CANARY' b-file $SLEEP_MARK" ||
        fail "probe failed ($?): the jail is not in place; nothing destructive was run"

    local libs
    libs=$(ldd /bin/busybox | grep -o '/[^ ]*' | sort -u)
    # shellcheck disable=SC2046
    in_board "$a" "sh /mnt/jail_hostile.sh $mark '$HOST_CANARY' $(echo "$libs" | grep '/ld-') $(echo "$libs" | grep -v '/ld-' | tr '\n' ' ')" ||
        fail "the hostile program stopped early ($?)"

    [ "$(host_state)" = "$state" ] || fail "a host file or canary changed"
    local gone
    gone=$(comm -23 <(echo "$entries") <(host_entries))
    [ -z "$gone" ] || fail "host entries gone: $gone"
    local found
    found=$(find / /mnt /tmp /var /root /home /etc /run /usr "$PWD" "$W" -maxdepth 1 -name "*$mark*" 2>/dev/null)
    [ -z "$found" ] || fail "the board's writes reached the host: $found"
    local now
    now=$(date +%s)
    [ "$now" -ge "$clock" ] && [ "$now" -lt $((clock + 3600)) ] || fail "the host's clock moved"
    [ -e "$a/flash/$mark" ] && [ ! -e "$a/flash/board-flash-mark" ] || fail "the reset did not act on the board's flash"

    [ "$(in_board "$b" "cat /mnt/b-file /tmp/b-file")" = "$(printf 'B\nB')" ] || fail "board b lost its files"
    in_board "$b" "ls -A / /mnt /tmp /var /root /home /etc" | grep -q "$mark" && fail "board b sees board a's files"
    in_board "$b" "cmp -s /etc/resolv.conf - <<'EOF'
$(cat "$SOURCE_TEMPLATE/resolv.conf")
EOF" || fail "board b's /etc/resolv.conf changed"

    "$BOARDSIM" stop "$a" || fail "stop a"
    "$BOARDSIM" stop "$b" || fail "stop b"
    expect_no_leftovers "after the hostile board"

    # The links the board left: the host's tools replace or refuse them, never follow.
    "$BOARDSIM" init "$a" --factory >/dev/null 2>&1 && fail "init took a DAG image that is a link"
    rm "$a/hw/dagk.img"
    "$BOARDSIM" init "$a" --factory >/dev/null || fail "init after the links"
    "$BOARDSIM" ctl "$a" status >/dev/null || fail "no hardware state after init"
    [ -f "$a/flash/vmc.txt" ] && [ ! -L "$a/flash/vmc.txt" ] || fail "the factory files went through a link"
    [ "$(host_state)" = "$state" ] || fail "a host file changed through a link the board left"
}

case "$CASE" in
    two_boards) SLEEP_MARK=31331 ;;
    host_untouched) SLEEP_MARK=31332 ;;
    cleanup) SLEEP_MARK=31333 ;;
    fail_closed) SLEEP_MARK=31334 ;;
    board_io) SLEEP_MARK=31335 ;;
    boot) SLEEP_MARK=31336 ;;
    factory) SLEEP_MARK=31337 ;;
    jail) SLEEP_MARK=31338 ;;
    *) fail "unknown case" ;;
esac
rm -rf -- "$W"
mkdir -p "$W"
"case_$CASE"
rm -rf -- "$W"
echo "PASS [$CASE]"
