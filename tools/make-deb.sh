#!/bin/sh
# Builds the Debian package from a built door: tools/make-deb.sh BUILD_DIR.
# The package holds the stripped binary, the manual page and the sysop's
# documents under /usr/share/doc/varnel; it lands in BUILD_DIR as
# varnel_<version>_<arch>.deb and its name is printed. The version is the
# door's own (varnel --version), so the two can't disagree.
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/.." && pwd)
version=$("$build/varnel" --version | sed -n 's/^varnel //p')
[ -n "$version" ] || { echo "make-deb: $build/varnel gave no version" >&2; exit 1; }
# The version is set in CMakeLists.txt alone; the manual page's header and the
# changelog's newest entry must name the same one, or the package would
# describe another program than it holds.
grep -q "^\.TH VARNEL 1 \"[^\"]*\" \"Varnel $version\"" "$top/man/varnel.1" || {
    echo "make-deb: man/varnel.1's .TH line doesn't say Varnel $version" >&2
    exit 1
}
[ "$(sed -n '1s/^varnel (\([^)]*\)).*/\1/p' "$top/packaging/changelog")" = "$version" ] || {
    echo "make-deb: packaging/changelog has no entry for $version at the top" >&2
    exit 1
}
arch=$(dpkg --print-architecture)
root="$build/deb-root"
rm -rf "$root"
# Files 644 and folders 755 whatever the umask, owned by root in the package.
umask 022
install -d "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$root/usr/share/doc/varnel"
install -m 755 "$build/varnel" "$root/usr/bin/varnel"
strip --strip-unneeded --remove-section=.comment --remove-section=.note "$root/usr/bin/varnel"
gzip -9n < "$top/man/varnel.1" > "$root/usr/share/man/man1/varnel.1.gz"
doc="$root/usr/share/doc/varnel"
install -m 644 "$top/README.md" "$top/docs/sysop.md" "$top/docs/bbs-setup.md" "$top/docs/performance.md" \
  "$top/docs/robustness.md" "$doc/"
install -d "$doc/examples/bbs" && install -m 644 "$top"/examples/bbs/* "$doc/examples/bbs/"
install -m 644 "$top/packaging/copyright" "$doc/copyright"
gzip -9n < "$top/packaging/changelog" > "$doc/changelog.gz"
chmod 644 "$root/usr/share/man/man1/varnel.1.gz" "$doc/changelog.gz"

# The shared libraries the binary needs, as Debian's own tool reckons them.
shlib=$(mktemp -d)
mkdir "$shlib/debian"
printf 'Source: varnel\n\nPackage: varnel\nArchitecture: any\n' > "$shlib/debian/control"
depends=$(cd "$shlib" && dpkg-shlibdeps -O "$root/usr/bin/varnel" | sed -n 's/^shlibs:Depends=//p')
rm -rf "$shlib"
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
cat > "$root/DEBIAN/control" <<CONTROL
Package: varnel
Version: $version
Architecture: $arch
Maintainer: Varnel developers <varnel@example.org>
Installed-Size: $size
Depends: $depends
Recommends: openssh-client
Section: comm
Priority: optional
Description: outbound telnet, rlogin and SSH gateway door for BBSes
 Varnel is a door for bulletin-board systems: the BBS runs it for one
 caller, and it connects the caller's line (a serial port, a
 pseudo-terminal, a socket or the local console) to a remote telnet,
 rlogin, raw TCP or SSH host, offers a menu when several hosts are
 configured, relays both ways, keeps logs, honours the caller's time
 limit and ends with an exit code that tells the BBS why.
CONTROL
(cd "$root" && find usr -type f | LC_ALL=C sort | xargs md5sum) > "$root/DEBIAN/md5sums"
chmod 644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
deb="$build/varnel_${version}_${arch}.deb"
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"
