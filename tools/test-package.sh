#!/bin/sh
# Installs the package make deb built into a scratch root of its own with
# dpkg, runs the installed door and finds its manual page and documents,
# then removes the package and checks that nothing of it is left. The
# machine's own package database is not touched: root or not, this works.
# tools/test-package.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
deb=$(ls "$build"/varnel_*.deb | tail -n 1)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "test-package: $*" >&2; exit 1; }

mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates"
touch "$scratch/var/lib/dpkg/status" "$scratch/var/lib/dpkg/available"
# The scratch root has no libc package: the machine's libraries serve.
dpkg="dpkg --root=$scratch --force-depends --force-not-root --force-bad-path"
log="$scratch/dpkg.log"
# dpkg lists the dependencies it can't see there; shown only when it fails.
$dpkg -i "$deb" >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -i failed"; }

version=$("$scratch/usr/bin/varnel" --version)
case "$version" in "varnel "[0-9]*) ;; *) fail "varnel --version said: $version" ;; esac
MANPATH="$scratch/usr/share/man" man -w varnel | grep -qx "$scratch/usr/share/man/man1/varnel.1.gz" ||
  fail "man -w varnel does not find the manual page"
for f in README.md sysop.md bbs-setup.md copyright changelog.gz; do
  [ -f "$scratch/usr/share/doc/varnel/$f" ] || fail "no /usr/share/doc/varnel/$f"
done
# Every wrapper script and unit of bbs-setup.md, whole, and each script one
# the shell can read.
top=$(cd "$(dirname "$0")/.." && pwd)
for f in "$top"/examples/bbs/*; do
  installed="$scratch/usr/share/doc/varnel/examples/bbs/$(basename "$f")"
  cmp -s "$f" "$installed" || fail "no copy of examples/bbs/$(basename "$f") in the package"
  case "$f" in *.sh) sh -n "$installed" || fail "$installed does not parse" ;; esac
done
readelf -S "$scratch/usr/bin/varnel" | grep -q '\.symtab' && fail "the binary is not stripped"
# Hardened as the build promises: stack protector, fortified C library calls,
# relocations read-only from the start.
symbols=$(readelf --dyn-syms -W "$scratch/usr/bin/varnel")
echo "$symbols" | grep -q '__stack_chk_fail' || fail "the binary has no stack protector"
echo "$symbols" | grep -v __stack_chk | grep -q '__[a-z0-9]*_chk' || fail "the binary has no fortified calls"
readelf -d "$scratch/usr/bin/varnel" | grep -q 'BIND_NOW' || fail "the binary is not linked -z now"

$dpkg -r varnel >"$log" 2>&1 || { cat "$log" >&2; fail "dpkg -r failed"; }
left=$(find "$scratch/usr" -type f 2>/dev/null || true)
[ -z "$left" ] || fail "left after dpkg -r: $left"
echo "test-package: $(basename "$deb") installs ($version), is hardened, has its manual, documents and examples, and removes cleanly"
