#!/bin/sh
# Varnel as a door on standard input and output: the BBS runs this script with
# the caller's pseudo-terminal as standard input, output and error (Synchronet
# "Standard" I/O on Linux, Mystic, WWIV, Talisman, ENiGMA½ io: stdio).
#
#   stdio-door.sh NODE [DROP_FILE | NODE_FOLDER]
#
# NODE (a number) names this node's logs. The drop file (DOOR32.SYS, DOOR.SYS
# or DORINFO1.DEF, or the folder that holds one) gives the caller's time left,
# names and screen; the caller's line is always standard input, whatever port
# the drop file names. See /usr/share/doc/varnel/bbs-setup.md.

# --- Settings: edit for your system ---------------------------------------
# Must exist and be writable by the account the BBS runs doors as.
logs=/var/log/bbs
# Seconds the caller has to read why the door failed before the BBS redraws.
pause=3
# The host (or up to ten, for a menu) is set on the varnel line below.
# ---------------------------------------------------------------------------

# Without its log folder the door can't keep its records: say so and stop.
if [ ! -d "$logs" ] || [ ! -w "$logs" ]; then
    echo "This door is not set up: $logs is not a writable folder." >&2
    exit 1
fi

node=$1
case $node in
'' | *[!0-9]*)
    echo "$(date '+%F %T') stdio-door.sh: the first argument must be the node number, not '$node'" \
        >>"$logs/doors.err"
    exit 1
    ;;
esac
err=$logs/node$node.err
screen=$logs/node$node.screen

# The drop file, by its name; a folder is searched for one in either case.
drop=
if [ -d "${2:-}" ]; then
    for name in door32.sys DOOR32.SYS door.sys DOOR.SYS dorinfo1.def DORINFO1.DEF; do
        if [ -f "$2/$name" ]; then drop=$2/$name; break; fi
    done
elif [ -n "${2:-}" ]; then
    drop=$2
fi
case $(basename "${drop:-none}" | tr '[:lower:]' '[:upper:]') in
DOOR32.SYS) dropword=F3=$drop ;;
DOOR.SYS) dropword=FS=$drop ;;
DORINFO*.DEF) dropword=FD=$drop ;;
NONE) dropword= ;;
*)
    echo "$(date '+%F %T') node $node: '$drop' is no DOOR32.SYS, DOOR.SYS or DORINFO1.DEF" >>"$err"
    exit 1
    ;;
esac

# The line's settings as the BBS left them, to give back after the door.
saved=$(stty -g 2>/dev/null)

# The caller's terminal is this script's standard input: it becomes the
# door's descriptor 3. The local screen goes to a file, door errors to
# another: the caller's terminal gets only the call.
varnel O=c H=3 ${dropword:+"$dropword"} A=bbs.example.org \
    3<&0 >>"$screen" 2>>"$err"
code=$?

# The door leaves the terminal in raw mode: put back what the BBS had.
if [ -n "$saved" ]; then
    stty "$saved" 2>/dev/null || stty sane 2>/dev/null
fi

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
