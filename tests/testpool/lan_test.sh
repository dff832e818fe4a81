#!/bin/bash
# The test pool on a simulated board's LAN host, reached from inside the board by the
# factory pool host name: login, work, a push and a share answer.
#   lan_test.sh BOARDSIM WORKDIR
set -u
BOARDSIM=$1
W=$2
TOP=$(cd "$(dirname "$0")/../.." && pwd)
POOL=$TOP/tools/testpool/testpool
BOARD=$W/board
POOL_PID=

fail() {
    echo "FAIL: $*" >&2
    [ -f "$W/pool.out" ] && sed 's/^/pool: /' "$W/pool.out" >&2
    [ -f "$W/client.out" ] && sed 's/^/client: /' "$W/client.out" >&2
    exit 1
}
clean_up() {
    [ -n "$POOL_PID" ] && kill -TERM "$POOL_PID" 2>/dev/null
    [ -n "${RUN_PID:-}" ] && kill -TERM "$RUN_PID" 2>/dev/null
    wait 2>/dev/null
}
trap clean_up EXIT

mkdir -p "$W"
rm -rf -- "$BOARD" "$W/pool.out" "$W/client.out"
"$BOARDSIM" init "$BOARD" >/dev/null || fail "boardsim init"
# The board's own address (the network daemon's default) is set by hand: nothing else runs.
"$BOARDSIM" run "$BOARD" --share "$TOP" -- sh -c \
    'ip addr add 192.168.1.254/24 dev eth0 && exec node "$0" pool.vekopool.lan 6688' \
    "$TOP/tools/testpool/test/lan-client.js" >"$W/client.out" 2>&1 &
RUN_PID=$!

lan=
for _ in $(seq 1 100); do
    lan=$(cat "$BOARD/hw/lan.pid" 2>/dev/null) && [ -n "$lan" ] && [ -e "/proc/$lan/ns/net" ] && break
    lan=
    sleep 0.1
done
[ -n "$lan" ] || fail "the board's LAN namespace did not appear"

nsenter --net="/proc/$lan/ns/net" "$POOL" --port 6688 --stats-port 6689 --push-interval 0.5 \
    --lifetime 60 >"$W/pool.out" 2>&1 &
POOL_PID=$!

wait "$RUN_PID"
rc=$?
RUN_PID=
[ "$rc" -eq 0 ] || fail "the client in the board ended with $rc"
grep -q 'login lanaccount worker "board"' "$W/pool.out" || fail "no login in the pool's log"
grep -q 'share conn=1 .*verdict=invalid .*answer=false' "$W/pool.out" || fail "no share verdict in the pool's log"
echo "ok: the board reached the test pool on its LAN host"
