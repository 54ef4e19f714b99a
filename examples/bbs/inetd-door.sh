#!/bin/sh
# Varnel started per connection by an inetd-style launcher (inetd, xinetd, a
# systemd socket with Accept=yes, socat, tcpserver): the caller's telnet
# connection is standard input, output and error. No BBS: every caller who
# connects goes to the host. See /usr/share/doc/varnel/bbs-setup.md.
#
#   inetd-door.sh

# --- Settings: edit for your system ---------------------------------------
# Must exist and be writable by the account the launcher runs this as.
logs=/var/log/bbs
# The host, the time limit and the idle limit are set on the varnel line below.
# ---------------------------------------------------------------------------

# Standard error is the caller's connection too: keep this script's own
# complaints (and the door's) off it.
exec 2>>"$logs/inetd.err" || exit 1

# The connection speaks telnet (O=t); it becomes the door's descriptor 3. The
# local screen of every call goes to one file. Without a drop file there is
# no time limit but T=, so give one, and an idle limit.
varnel O=ct H=3 T=60 I=10 A=bbs.example.org \
    3<&0 >>"$logs/inetd.screen"
code=$?

# Nothing to restore: the connection ends with this script.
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
echo "$(date '+%F %T') pid $$: varnel exit $code: $what" >&2
# The launcher closes the connection when this script ends; the caller has
# read the door's last message already.
exit "$code"
