#!/bin/sh
# Varnel in ENiGMA½'s socket mode (the abracadabra module with "io: socket"):
# ENiGMA½ opens a port on this machine for the door, names it in {srvPort},
# and bridges the connection the door makes there to the caller. The door
# connects with CB= and speaks telnet on that connection.
#
#   enigma-socket.sh NODE PORT [DOOR32.SYS]
#
# NODE (a number) names this node's logs; PORT is {srvPort}; the drop file
# gives the time left and the caller's names. See
# /usr/share/doc/varnel/bbs-setup.md.

# --- Settings: edit for your system ---------------------------------------
# Must exist and be writable by the account the BBS runs doors as.
logs=/var/log/bbs
# Seconds the caller has to read why the door failed before the BBS redraws.
pause=3
# The host (or up to ten, for a menu) is set on the varnel line below.
# ---------------------------------------------------------------------------

# The caller is on the connection the door makes: a message can only go to
# the log.
if [ ! -d "$logs" ] || [ ! -w "$logs" ]; then
    echo "enigma-socket.sh: $logs is not a writable folder" >&2
    exit 1
fi

node=$1
case $node in
'' | *[!0-9]*)
    echo "$(date '+%F %T') enigma-socket.sh: the first argument must be the node number, not '$node'" \
        >>"$logs/doors.err"
    exit 1
    ;;
esac
err=$logs/node$node.err
screen=$logs/node$node.screen

port=$2
case $port in
'' | *[!0-9]*)
    echo "$(date '+%F %T') node $node: the second argument must be {srvPort}, not '$port'" >>"$err"
    exit 1
    ;;
esac

# The options, built as a list so a drop file's path stays one word.
set -- O=c "CB=$port"
if [ -n "$3" ]; then
    if [ ! -f "$3" ]; then
        echo "$(date '+%F %T') node $node: no drop file at '$3'" >>"$err"
        exit 1
    fi
    set -- "$@" "F3=$3"
fi

# CB= is the caller's line: ENiGMA½'s port on this machine (the door refuses
# another machine's unless told "remote:"). Standard input and output aren't
# the caller's: the local screen goes to a file, door errors to another.
varnel "$@" A=bbs.example.org \
    </dev/null >>"$screen" 2>>"$err"
code=$?

# Nothing to restore: the connection is the door's own and ends with it.

# What the exit code means, in the node's error log, and what happens next.
case $code in
0) what="the host closed the call, or the caller's time ran out" ;;
254) what="the caller left the host menu, or the door was stopped" ;;
2) what="the caller hung up" ;;
1) what="the door could not start (see the line above) or the host could not be reached" ;;
3) what="network error" ;;
4) what="the caller's line failed" ;;
5) what="the screen, the line or a log could not be written" ;;
6) what="keyboard error" ;;
255) what="out of memory or threads" ;;
*) what="ended by a signal" ;;
esac
echo "$(date '+%F %T') node $node: varnel exit $code: $what" >>"$err"
case $code in
0 | 254)
    exit 0 # back to the BBS's menu
    ;;
2)
    exit 2 # the caller is gone: the BBS ends the call itself
    ;;
*)
    sleep "$pause" # the caller reads the door's message
    exit "$code"   # then the BBS's menu
    ;;
esac
