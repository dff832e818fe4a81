#!/bin/bash
# veko on a simulated board against the test pool on the board's LAN host, reached by the
# factory pool host name. The pool splits its lines into small writes, ends them with CR LF
# and puts a garbage line and a blank line before each message. veko logs in, takes work,
# and logs in again after the pool closes the connection and after 30 s of pool silence.
#   veko_lan_test.sh BOARDSIM VEKO WORKDIR [CACHE_DIR]
set -u
BOARDSIM=$1
VEKO=$2
W=$3
CACHE=()
[ -d "${4:-}" ] && CACHE=(--cache-dir "$4")  # light caches computed before
TOP=$(cd "$(dirname "$0")/../.." && pwd)
POOL=$TOP/tools/testpool/testpool
BOARD=$W/board
LOG=$BOARD/flash/log/veko.log
SEED1=0x290decd9548b62a8d60345a988386fc84ba6bc95484008f6362f93160ef3e563  # epoch 1
RUN_PID=
POOL_PID=

fail() {
    echo "FAIL: $*" >&2
    [ -f "$W/pool.out" ] && tail -n 40 "$W/pool.out" | sed 's/^/pool: /' >&2
    [ -f "$LOG" ] && tail -n 60 "$LOG" | sed 's/^/veko: /' >&2
    exit 1
}
clean_up() {
    [ -n "$POOL_PID" ] && kill -TERM "$POOL_PID" 2>/dev/null
    [ -n "$RUN_PID" ] && kill -TERM "$RUN_PID" 2>/dev/null
    wait 2>/dev/null
}
trap clean_up EXIT

lan() { "$BOARDSIM" ctl "$BOARD" lan -- "$@"; }
# http METHOD PATH [BODY]: a request to the pool's stats port, the reply body on stdout.
http() {
    lan node -e '
        const [method, path, body] = process.argv.slice(1);
        const req = require("http").request({ host: "192.168.1.1", port: 6689, path, method }, (res) => {
            let text = "";
            res.on("data", (c) => { text += c; });
            res.on("end", () => process.stdout.write(text));
        });
        req.on("error", () => process.exit(1));
        req.setTimeout(5000, () => process.exit(1));
        req.end(body || "");' "$1" "$2" "${3:-}"
}
control() { http POST "/$1" "$2" >/dev/null; }
stat() { http GET /stats | sed -n "s/.*\"$1\":\([0-9]*\).*/\1/p"; }
# wait_until SECONDS COMMAND...: true once COMMAND succeeds.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    while [ "$SECONDS" -lt "$end" ]; do
        "$@" && return 0
        sleep 0.5
    done
    "$@"
}
logins_at_least() { [ "$(stat logins)" -ge "$1" ] 2>/dev/null; }
log_count() { grep -c -- "$1" "$LOG" 2>/dev/null || true; }
log_at_least() { [ "$(log_count "$1")" -ge "$2" ]; }

mkdir -p "$W"
rm -rf -- "$BOARD" "$W/pool.out"
"$BOARDSIM" init "$BOARD" >/dev/null || fail "boardsim init"
mkdir -p "$BOARD/flash/etc"
printf 'level=3\nfile=/mnt/log/veko.log\nmax_size=67108864\n' >"$BOARD/flash/etc/cfg_log.txt"

# The board's own address is set by hand: veko is the only program.
"$BOARDSIM" run "$BOARD" --share "$TOP" --share "$(dirname "$VEKO")" -- sh -c \
    'ip addr add 192.168.1.254/24 dev eth0 && exec "$0" 1 12 4' "$VEKO" >"$W/veko.out" 2>&1 &
RUN_PID=$!
wait_until 10 test -e "$BOARD/hw/lan.pid" || fail "the board's LAN did not come up"

lan "$POOL" --port 6688 --stats-port 6689 --epoch 1 --push-interval 2 --split 9 --split-delay 5 \
    --crlf --garbage --answer true --lifetime 300 "${CACHE[@]}" >"$W/pool.out" 2>&1 &
POOL_PID=$!

wait_until 30 logins_at_least 1 || fail "veko did not log in"
grep -q 'login 0x[0-9a-f]* worker "sysworker01"' "$W/pool.out" || fail "no login with the factory account"
wait_until 15 log_at_least "axi_dag_process seed:$SEED1" 2 || fail "no work reached the DAG step"
grep -q 'pool line longer' "$LOG" && fail "a pool line was dropped"

control close '{}'
wait_until 20 logins_at_least 2 || fail "no new login after the pool closed the connection"
log_at_least "reconnect cond 1" 1 || fail "no receive-failure reconnect in the log"

control config '{"silent":true}'
wait_until 45 log_at_least "reconnect cond 2" 1 || fail "no reconnect after 30 s of silence"
control config '{"silent":false}'
wait_until 45 log_at_least "connect server success" 3 || fail "no connection after the silence"
n=$(log_count "axi_dag_process seed:")
wait_until 15 log_at_least "axi_dag_process seed:" $((n + 1)) || fail "no work after the silence"
[ "$(stat logins_repeated)" = 0 ] || fail "a second login on one connection"
echo "ok: veko logged in, took work and reconnected after peer close and silence"
