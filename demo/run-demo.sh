#!/usr/bin/env bash
# The demo: the packed demo launcher run on four throwaway hosts.
#
#   bash demo/run-demo.sh [BUILD_DIR]      (default build/default)
#
# Each host is a small root under a temporary directory: static busybox as
# the shell and its tools, a static /sbin/ldconfig, this machine's dynamic
# loader and libc for the demo installers, and a stand-in xmessage that
# records each notice instead of showing it. The launcher runs chrooted in
# a private mount namespace, so everything it does to /usr/lib, /tmp or
# /usr/bin/quarvelion happens inside that root; the real host is never
# written to, and the temporary directory is removed at exit.
#
# Scenes:
#   a  a bare host (libstdc++.so.6, libc and libm; libpng and libqt missing):
#      the libraries are installed and the installer runs; exit status 0
#   b  a prepared host (every library present): nothing is installed and
#      no patience notice is shown; exit status 0
#   c  a user without rights (uid 65534; /usr/bin/quarvelion not writable):
#      the permissions notice; exit status 13
#   d  a damaged download (one bit flipped in the installer entry): the
#      digest entry catches it before anything is taken out, nothing is
#      installed, linked or run, and the closing line says so; exit status 4
#
# Exit status: 0 when every scene ended as expected, 1 when one did not,
# 2 when the demo cannot run here (missing build or tools), 77 when it is
# not run as root (the throwaway roots need chroot and mount namespaces).
# The check helpers are called through check(), and the inner shell's
# script is single-quoted on purpose.
# shellcheck disable=SC2317,SC2016
set -u
set -o pipefail

usage() { echo "usage: bash demo/run-demo.sh [BUILD_DIR]   (default build/default)"; }
case "${1:-}" in -h | --help) usage; exit 0 ;; esac

die() { echo "run-demo: $*" >&2; exit 2; }

build=${1:-build/default}
[ -d "$build" ] || die "no build directory '$build'; build first: cmake --preset default && cmake --build --preset default"
build=$(cd "$build" && pwd) || die "cannot enter '$build'"
demo=$build/demo
launcher=$demo/bavuinstall-demo
for f in "$launcher" "$demo/installapp6" "$demo/libpng.so.3.1.2.8" "$demo/libqt-mt.so.3.3.4"; do
    [ -f "$f" ] || die "missing $f; build first: cmake --preset default && cmake --build --preset default"
done

if [ "$(id -u)" != 0 ]; then
    echo "run-demo: SKIP: needs root (chroot and a private mount namespace for the throwaway hosts)" >&2
    exit 77
fi
CHROOT=$(command -v chroot) || die "chroot not found (coreutils)"
UNSHARE=$(command -v unshare) || die "unshare not found (util-linux)"
MOUNT=$(command -v mount) || die "mount not found (mount)"
# The throwaway hosts: make_root, add_launcher, add_demo_libs.
# shellcheck source=demo/hostroot.sh
source "$(dirname "${BASH_SOURCE[0]}")/hostroot.sh"
hostroot_init "$demo"
"$UNSHARE" --mount --propagation private true 2>/dev/null || die "cannot make a private mount namespace here"

work=$(mktemp -d "${TMPDIR:-/tmp}/bavudemo.XXXXXX") || die "mktemp failed"
cleanup() { rm -rf --one-file-system -- "$work"; }
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Every entry of a root: type, path, and the target of a link, the size of
# a file or the mode of a directory. The notice record is the demo's own,
# not a change the launcher made, and is left out.
listing() {
    (cd "$1" && find . -mindepth 1 \
        \( -type l -printf 'link /%P -> %l\n' \) -o \
        \( -type f -printf 'file /%P (%s bytes)\n' \) -o \
        \( -type d -printf 'dir  /%P (mode %m)\n' \) -o \
        -printf '%y /%P\n') | grep -v '^file /var/log/xmessage-calls.txt ' | LC_ALL=C sort
}

# Runs the launcher as an administrator does: from its own directory, with
# no arguments. USERSPEC empty runs it as root.
run_launcher() { # ROOT OUT ERR [USERSPEC]
    local r=$1 out=$2 err=$3 user=${4:-}
    local userOpt=()
    [ -n "$user" ] && userOpt=(--userspec="$user")
    # DISPLAY set: the stand-in xmessage records the notices (without a
    # display they would go to standard error). /proc as a host has it.
    env -i PATH=/usr/bin:/bin:/sbin:/usr/sbin HOME=/root DISPLAY=:0 \
        "$UNSHARE" --mount --propagation private -- \
        /bin/sh -c '"$1" --bind /dev/null "$2/dev/null" || exit 125
                    "$1" --rbind /proc "$2/proc" || exit 125
                    shift 2; exec "$@"' sh "$MOUNT" "$r" \
        "$CHROOT" "${userOpt[@]}" "$r" /bin/sh -c 'cd /opt/product && exec ./bavuinstall' \
        >"$out" 2>"$err" </dev/null
}

indent() { sed 's/^/    /'; }
section() { printf '\n  -- %s\n' "$*"; }
show_or_none() { # FILE WHAT
    if [ -s "$1" ]; then indent <"$1"; else echo "    ($2)"; fi
}

failures=0
check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    if "$@"; then
        echo "    ok      $what"
    else
        echo "    FAILED  $what"
        failures=$((failures + 1))
    fi
}
# A link inside ROOT whose target, read inside ROOT as well, is a file.
link_is() { [ -L "$1$2" ] && [ "$(readlink "$1$2")" = "$3" ] && [ -f "$1$3" ]; }  # ROOT LINK TARGET
notice_count() { [ "$(grep -c '^xmessage' "$1" 2>/dev/null)" = "$2" ]; }
contains() { grep -qF -- "$2" "$1" 2>/dev/null; }
lacks() { ! grep -qF -- "$2" "$1" 2>/dev/null; }
# The run's directory has a new name each run.
contains_match() { grep -qE -- "$2" "$1" 2>/dev/null; }
is_empty() { [ ! -s "$1" ]; }
missing() { [ ! -e "$1" ] && [ ! -L "$1" ]; }
same_file() { [ "$1" -ef "$2" ]; }
dir_empty() { [ -z "$(ls -A "$1")" ]; }

# Runs one scene on a prepared root and prints what it showed.
# Sets status to the launcher's exit status.
play() { # LETTER ROOT USERSPEC
    local s=$1 r=$2 user=${3:-}
    local out=$work/$s.out err=$work/$s.err diff=$work/$s.diff
    listing "$r" >"$work/$s.before"
    local t0 t1
    t0=$(date +%s.%N)
    run_launcher "$r" "$out" "$err" "$user"
    status=$?
    t1=$(date +%s.%N)
    listing "$r" >"$work/$s.after"
    diff "$work/$s.before" "$work/$s.after" | sed -n 's/^< /- /p; s/^> /+ /p' >"$diff"

    if [ -n "$user" ]; then
        echo "  \$ cd /opt/product && ./bavuinstall      (as uid:gid $user)"
    else
        echo "  \$ cd /opt/product && ./bavuinstall      (as root)"
    fi
    section "notices (xmessage calls)"
    show_or_none "$r/var/log/xmessage-calls.txt" "none"
    section "installation log /usr/bin/quarvelion/qrvlog"
    show_or_none "$r/usr/bin/quarvelion/qrvlog" "no log"
    section "what changed on the host (- before, + after)"
    show_or_none "$diff" "nothing changed"
    section "standard output (the installer's report; the launcher's own texts)"
    show_or_none "$out" "nothing"
    if [ -s "$err" ]; then
        section "standard error"
        indent <"$err"
    fi
    section "exit status: $status   ($(awk "BEGIN{printf \"%.2f\", $t1 - $t0}") s)"
    section "checks"
}

heading() {
    printf '\n==========================================================================\n'
    printf ' %s\n' "$@"
    printf '==========================================================================\n'
}

heading "bavuinstall demo: the launcher $(basename "$launcher") ($(stat -c %s "$launcher") bytes)" \
        "on throwaway hosts under $work"
echo
echo "Payload:"
if [ -x "$build/tools/bavupack/bavupack" ]; then
    "$build/tools/bavupack/bavupack" list "$launcher" | indent
fi

# ---------------------------------------------------------------------------
heading "Scene a: a bare host" \
        "libstdc++.so.6, libc and libm present; libpng and libqt-mt missing;" \
        "no product directory yet"
A=$work/a
make_root "$A"
add_launcher "$A" "$launcher"
play a "$A"
check "exit status 0" test "$status" = 0
check "one notice" notice_count "$A/var/log/xmessage-calls.txt" 1
check "  it is the patience notice" contains "$A/var/log/xmessage-calls.txt" "./bavuinstall - Please be patient."
check "log counts 2 missing libraries" contains "$A/usr/bin/quarvelion/qrvlog" "NoRefLibCnt from CheckLibDepends is 2"
check "/usr/lib/libpng.so.3 -> /usr/lib/libpng.so.3.1.2.8" link_is "$A" /usr/lib/libpng.so.3 /usr/lib/libpng.so.3.1.2.8
check "/usr/lib/libqt-mt.so.3 -> /usr/lib/qt3/lib/libqt-mt.so.3.3.4" \
    link_is "$A" /usr/lib/libqt-mt.so.3 /usr/lib/qt3/lib/libqt-mt.so.3.3.4
check "identity file hard-linked into /usr/bin/quarvelion" \
    same_file "$A/usr/bin/quarvelion/zvoemtid.tdx" "$A/opt/product/zvoemtid.tdx"
check "the libstdc++.so.6 installer ran" contains "$work/a.out" "installapp6: the installer for libstdc++.so.6 hosts"
check "it loaded both libraries" contains "$work/a.out" "libraries: 2 of 2 loaded"
check "it ran in /opt/product" contains "$work/a.out" "working directory: /opt/product"
check "/tmp left empty (archive and installer removed)" dir_empty "$A/tmp"

# ---------------------------------------------------------------------------
heading "Scene b: a prepared host" \
        "every library present (libpng in /usr/lib, libqt-mt in /usr/lib/qt3/lib);" \
        "product directory with its identity file in place"
B=$work/b
make_root "$B"
add_launcher "$B" "$launcher"
add_demo_libs "$B"
mkdir -m 0755 "$B/usr/bin/quarvelion"
ln "$B/opt/product/zvoemtid.tdx" "$B/usr/bin/quarvelion/zvoemtid.tdx"
play b "$B"
check "exit status 0" test "$status" = 0
check "no patience notice" lacks "$B/var/log/xmessage-calls.txt" "Please be patient."
check "no notice at all" is_empty "$B/var/log/xmessage-calls.txt"
check "log counts 0 missing libraries" contains "$B/usr/bin/quarvelion/qrvlog" "NoRefLibCnt from CheckLibDepends is 0"
check "nothing installed: /usr/lib unchanged" lacks "$work/b.diff" " /usr/lib"
check "nothing installed: no archive extracted" lacks "$B/usr/bin/quarvelion/qrvlog" "bavulibs6.tar.gz"
check "the libstdc++.so.6 installer ran" contains "$work/b.out" "installapp6: the installer for libstdc++.so.6 hosts"
check "it loaded both libraries" contains "$work/b.out" "libraries: 2 of 2 loaded"

# ---------------------------------------------------------------------------
heading "Scene c: a user without rights" \
        "uid 65534; /usr/bin/quarvelion exists, owned by root, mode 0755;" \
        "libpng and libqt-mt missing"
C=$work/c
make_root "$C"
add_launcher "$C" "$launcher"
mkdir -m 0755 "$C/usr/bin/quarvelion"
play c "$C" 65534:65534
check "exit status 13" test "$status" = 13
check "one notice" notice_count "$C/var/log/xmessage-calls.txt" 1
check "  it is the permissions notice" contains "$C/var/log/xmessage-calls.txt" "Not enough permissions!!!"
check "permissions text on standard output" contains "$work/c.out" "Please login as administartor and try again ./bavuinstall."
check "no log written" missing "$C/usr/bin/quarvelion/qrvlog"
check "nothing changed on the host" is_empty "$work/c.diff"
check "no installer ran" lacks "$work/c.out" "installapp"

# ---------------------------------------------------------------------------
heading "Scene d: a damaged download" \
        "a prepared host, and the launcher with one bit flipped 100 bytes into" \
        "the libstdc++.so.6 installer (a bad mirror, a bad sector)"
D=$work/d
make_root "$D"
add_launcher "$D" "$launcher"
add_demo_libs "$D"
# The installer entry's header offset, from the packer's listing of the
# launcher; its data starts 152 bytes further on.
exe6_at=$("$build/tools/bavupack/bavupack" list "$launcher" | awk '$1 == "exe6" {print $2}')
[ -n "$exe6_at" ] || die "bavupack list names no exe6 entry in $launcher"
flip_at=$((exe6_at + 152 + 100))
byte=$(od -An -tu1 -j "$flip_at" -N1 "$D/opt/product/bavuinstall" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 4)))" |
    dd of="$D/opt/product/bavuinstall" bs=1 seek="$flip_at" conv=notrunc status=none
play d "$D"
check "exit status 4" test "$status" = 4
check "log names the damaged entry" contains_match "$D/usr/bin/quarvelion/qrvlog" \
    '^/tmp/bavuinstall\.[A-Za-z0-9]{6}/installapp6 digest mismatch: entry \[installapp6\] is damaged$'
check "one notice: the file is damaged" contains "$D/var/log/xmessage-calls.txt" "err: the installer file is damaged; download it again"
check "  and only that one" notice_count "$D/var/log/xmessage-calls.txt" 1
check "the closing line names the cause" contains "$work/d.err" "bavuinstall: the installer file is damaged or cut short; download it again"
check "the installer was not even taken out" lacks "$D/usr/bin/quarvelion/qrvlog" "Header 45784536 found"
check "no installer ran" lacks "$work/d.out" "installapp6"
check "/tmp left empty (the damaged installer and the run's directory removed)" dir_empty "$D/tmp"

# ---------------------------------------------------------------------------
heading "Result"
if [ "$failures" -eq 0 ]; then
    echo "  all four scenes ended as expected"
    exit 0
fi
echo "  $failures check(s) FAILED; see the FAILED lines above"
echo "run-demo: the demo did not end as expected ($failures failed checks)" >&2
exit 1
