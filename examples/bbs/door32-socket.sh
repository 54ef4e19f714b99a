#!/bin/sh
# Varnel as a DOOR32.SYS socket door: the BBS hands the door the caller's
# telnet socket as an inherited descriptor and names its number on line 2 of
# DOOR32.SYS (Synchronet "Socket" I/O, Mystic's DOOR32 doors).
#
#   door32-socket.sh NODE DOOR32.SYS | NODE_FOLDER
#
# NODE (a number) names this node's logs; a folder is searched for
# door32.sys in either case. See /usr/share/doc/varnel/bbs-setup.md.

# --- Settings: edit for your system ---------------------------------------
# Must exist and be writable by the account the BBS runs doors as.
logs=/var/log/bbs
# Seconds the caller has to read why the door failed before the BBS redraws.
pause=3
# The host (or up to ten, for a menu) is set on the varnel line below.
# ---------------------------------------------------------------------------

# The caller's socket is no terminal: a message can only go to the log.
if [ ! -d "$logs" ] || [ ! -w "$logs" ]; then
    echo "door32-socket.sh: $logs is not a writable folder" >&2
    exit 1
fi

node=$1
case $node in
'' | *[!0-9]*)
    echo "$(date '+%F %T') door32-socket.sh: the first argument must be the node number, not '$node'" \
        >>"$logs/doors.err"
    exit 1
    ;;
esac
err=$logs/node$node.err
screen=$logs/node$node.screen

drop=$2
if [ -d "$drop" ]; then
    for name in door32.sys DOOR32.SYS; do
        if [ -f "$2/$name" ]; then drop=$2/$name; break; fi
    done
fi
if [ ! -f "$drop" ]; then
    echo "$(date '+%F %T') node $node: no DOOR32.SYS at '$2'" >>"$err"
    exit 1
fi

# Comm type 2 is a telnet socket; 0 (local) or 1 (serial) means the BBS runs
# this door another way: stdio-door.sh is the recipe for a caller on the
# door's standard input.
commtype=$(sed -n '1{s/[^0-9]//g;p;q;}' "$drop")
if [ "$commtype" != 2 ]; then
    echo "$(date '+%F %T') node $node: $drop says comm type '$commtype', not 2 (a socket): use stdio-door.sh" \
        >>"$err"
    exit 1
fi

# The drop file names the socket: the door speaks telnet on it.
# Standard input and output aren't the caller's: the local screen goes to a
# file, door errors to another.
varnel O=c F3="$drop" A=bbs.example.org \
    </dev/null >>"$screen" 2>>"$err"
code=$?

# Nothing to restore: the door changes no setting of the BBS's socket that the
# BBS relies on (it adds TCP keepalives, which stay for the rest of the call).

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
    exit "$code"   # then the BBS's menu; the BBS may log the code
    ;;
esac
