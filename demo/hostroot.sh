#!/usr/bin/env bash
# The throwaway hosts of the demo and of the fleet test: a small root under
# a directory of the caller's, with static busybox as the shell and its
# tools, Debian's static /sbin/ldconfig, this machine's dynamic loader and
# libc for the demo installers, libstdc++.so.6, and a stand-in xmessage
# that records each notice instead of showing it.
#
# Sourced (demo/run-demo.sh): call hostroot_init DEMO_DIR, then make_root
# ROOT, add_demo_libs ROOT, add_launcher ROOT LAUNCHER as needed.
#
# Run as a program, it makes one root without a launcher:
#
#   bash demo/hostroot.sh BUILD_DIR ROOT bare|prepared
#
# bare: libpng and libqt-mt missing; prepared: both in place, as a host
# prepared by hand has them. Exit status 0 when made, 2 when it cannot be
# made here (missing build or tools). Nothing outside ROOT is written.

hostroot_die() { echo "hostroot: $*" >&2; exit 2; }

# The tools a root is made of, and the libraries the installers load
# through the dynamic loader, as ldd names them (libc).
hostroot_init() { # DEMO_DIR
    HOSTROOT_DEMO=$1
    BUSYBOX=/bin/busybox
    LDCONFIG=/sbin/ldconfig
    LOADER=/lib64/ld-linux-x86-64.so.2
    if command -v file >/dev/null; then
        hostroot_is_static "$BUSYBOX" ||
            hostroot_die "$BUSYBOX is not a static busybox (install busybox-static)"
        hostroot_is_static "$LDCONFIG" || hostroot_die "$LDCONFIG is not static"
    else
        [ -x "$BUSYBOX" ] || hostroot_die "no $BUSYBOX (install busybox-static)"
        [ -x "$LDCONFIG" ] || hostroot_die "no $LDCONFIG"
    fi
    [ -e "$LOADER" ] || hostroot_die "no dynamic loader at $LOADER"
    [ -f "$HOSTROOT_DEMO/installapp6" ] || hostroot_die "missing $HOSTROOT_DEMO/installapp6"
    RUNTIME_LIBS=$(ldd "$HOSTROOT_DEMO/installapp6" | sed -n 's/.*=> \(\/[^ ]*\) .*/\1/p') ||
        hostroot_die "ldd $HOSTROOT_DEMO/installapp6 failed"
    LIBC_PATH=$(printf '%s\n' "$RUNTIME_LIBS" | grep '/libc\.so\.6$' | head -n1)
    [ -n "$LIBC_PATH" ] || hostroot_die "ldd names no libc.so.6 for the installer"
    LIBDIR=${LIBC_PATH%/*}
    LIBM_PATH=$LIBDIR/libm.so.6
    LIBSTDCXX_PATH=$(ls /usr/lib/x86_64-linux-gnu/libstdc++.so.6 2>/dev/null || true)
}

hostroot_is_static() { LC_ALL=C file -L "$1" 2>/dev/null | grep -q 'statically linked\|static-pie linked'; }

# dd and cmp are for Ansible: its chroot connection copies files in with dd.
APPLETS="sh tar gzip gunzip zcat chmod cat ls mkdir rm cp mv ln echo printf sed grep sleep true false id pwd test env dd cmp"

copy_in() { # REAL_FILE ROOT PATH_IN_ROOT
    mkdir -p "$2$(dirname "$3")" && cp -L "$1" "$2$3"
}

# The stand-in xmessage: a busybox sh script that appends its options and
# its message (the last argument, line breaks kept) to a record file.
write_xmessage() {
    cat >"$1/usr/bin/xmessage" <<'XMESSAGE'
#!/bin/sh
# Stand-in for xmessage: records the notice instead of showing it.
nl='
'
record=/var/log/xmessage-calls.txt
opts=
while [ $# -gt 1 ]; do opts="$opts $1"; shift; done
msg=${1-}
msg=${msg%"$nl"}
{
    echo "xmessage$opts"
    printf '%s\n' "$msg" | sed 's/^/    | /'
} >>"$record"
exit 0
XMESSAGE
    chmod 0755 "$1/usr/bin/xmessage"
}

# A throwaway host: the shell and tools, the linker cache tool, libc and
# libm (real, for the installers), libstdc++.so.6 and the stand-in
# xmessage; /opt/product is there for a launcher.
make_root() { # ROOT
    local r=$1
    mkdir -m 0755 "$r" || return 1
    for d in bin sbin usr usr/bin usr/sbin usr/lib lib lib64 etc root var var/log dev proc opt opt/product; do
        mkdir -m 0755 "$r/$d"
    done
    mkdir -m 1777 "$r/tmp" && chmod 1777 "$r/tmp" "$r/var/log"
    : >"$r/dev/null"
    cp "$BUSYBOX" "$r/bin/busybox"
    for a in $APPLETS; do ln -s busybox "$r/bin/$a"; done
    cp "$LDCONFIG" "$r/sbin/ldconfig"
    copy_in "$LOADER" "$r" "$LOADER"
    local lib
    for lib in $RUNTIME_LIBS; do copy_in "$lib" "$r" "$lib"; done
    [ -e "$r$LIBM_PATH" ] || copy_in "$LIBM_PATH" "$r" "$LIBM_PATH"
    # The libraries the launcher expects at /lib: links to the real ones.
    ln -s "$LIBC_PATH" "$r/lib/libc.so.6"
    ln -s "$LIBM_PATH" "$r/lib/libm.so.6"
    if [ -n "$LIBSTDCXX_PATH" ]; then
        copy_in "$LIBSTDCXX_PATH" "$r" "$LIBSTDCXX_PATH"
        ln -s "$LIBSTDCXX_PATH" "$r/usr/lib/libstdc++.so.6"
    else
        echo "libstdc++.so.6 stand-in" >"$r/usr/lib/libstdc++.so.6"
    fi
    write_xmessage "$r"
}

# The launcher with its identity file in /opt/product, as an administrator
# puts them there.
add_launcher() { # ROOT LAUNCHER
    cp "$2" "$1/opt/product/bavuinstall"
    chmod 0755 "$1/opt/product/bavuinstall"
    echo "demo OEM identity" >"$1/opt/product/zvoemtid.tdx"
}

# The two libraries in place, as a host prepared by hand would have them.
add_demo_libs() { # ROOT
    local r=$1
    cp "$HOSTROOT_DEMO/libpng.so.3.1.2.8" "$r/usr/lib/libpng.so.3.1.2.8"
    ln -s /usr/lib/libpng.so.3.1.2.8 "$r/usr/lib/libpng.so.3"
    mkdir -p "$r/usr/lib/qt3/lib"
    cp "$HOSTROOT_DEMO/libqt-mt.so.3.3.4" "$r/usr/lib/qt3/lib/libqt-mt.so.3.3.4"
    ln -s /usr/lib/qt3/lib/libqt-mt.so.3.3.4 "$r/usr/lib/libqt-mt.so.3"
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
    set -u
    set -o pipefail
    [ $# = 3 ] || { echo "usage: bash demo/hostroot.sh BUILD_DIR ROOT bare|prepared" >&2; exit 2; }
    hostroot_init "$1/demo"
    case "$3" in
    bare) make_root "$2" || exit 1 ;;
    prepared) { make_root "$2" && add_demo_libs "$2"; } || exit 1 ;;
    *) hostroot_die "unknown kind of host '$3' (bare or prepared)" ;;
    esac
fi
