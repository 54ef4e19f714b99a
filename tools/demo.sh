#!/bin/sh
# Runs the door at this console against the demo telnet host: starts the host
# on a free port, connects to it, and stops the host when the door ends.
# Usage: tools/demo.sh <builddir>
set -u

build=${1:?usage: tools/demo.sh <builddir>}
for program in varnel demohost; do
    if [ ! -x "$build/$program" ]; then
        echo "demo: $build/$program not found; build first" >&2
        exit 1
    fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/varnel-demo.XXXXXX") || exit 1
host_pid=
cleanup() {
    if [ -n "$host_pid" ]; then
        kill "$host_pid" 2>/dev/null
        wait "$host_pid" 2>/dev/null
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

"$build/demohost" 0 >"$scratch/port" </dev/null &
host_pid=$!

# The host prints "port <n>" once it listens; give it up to five seconds.
port=
tries=0
while [ -z "$port" ]; do
    if ! kill -0 "$host_pid" 2>/dev/null; then
        echo "demo: the demo host did not start" >&2
        exit 1
    fi
    port=$(sed -n 's/^port \([0-9][0-9]*\)$/\1/p' "$scratch/port")
    if [ -z "$port" ]; then
        tries=$((tries + 1))
        if [ "$tries" -gt 50 ]; then
            echo "demo: the demo host did not say its port" >&2
            exit 1
        fi
        sleep 0.1
    fi
done

"$build/varnel" "A=127.0.0.1+$port"
status=$?
echo "varnel exit code: $status"
exit "$status"
