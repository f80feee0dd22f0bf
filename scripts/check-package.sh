#!/usr/bin/env bash
# CI only: installs the Debian package system-wide, checks it, and removes it again.
#   1. builds it (scripts/package.sh: CPack, lintian without errors);
#   2. before: JUCE's VST3 and LV2 hosting find no copy of the plug-in in the system folders;
#   3. dpkg -i; every file of the package is in place, JUCE's hosting finds both formats in
#      /usr/lib/vst3 and /usr/lib/lv2, lv2info finds the LV2 bundle in /usr/lib/lv2, and
#      /usr/bin/tonquill-bus --help runs; the manual page is there;
#   4. dpkg -r; dpkg knows the package no more and none of its files or bundle folders is left.
# Needs root (for dpkg, and for the private /dev/shm the hosting checks run in). Refuses to run when the package is already installed (it is not ours to remove).
# The hosting checks run with a throw-away HOME, so ~/.vst3 and ~/.lv2 never count.
set -euo pipefail
cd "$(dirname "$0")/.."

if ((EUID != 0)); then
    echo "check-package: needs root (it installs the package system-wide)" >&2
    exit 1
fi
if dpkg-query -W -f='${Status}' tonquill-fx 2>/dev/null | grep -q 'install ok installed'; then
    echo "check-package: tonquill-fx is already installed here; not touching it" >&2
    exit 1
fi

build=${BUILD_DIR:-build}
deb=$(scripts/package.sh | tail -n 1)
cmake --build "$build" --target tonquill-find-installed >/dev/null
finder="$PWD/$build/devtools/host/tonquill-find-installed"

home=$(mktemp -d)
files=$(mktemp)
# A run that stops half-way (a failed command, Ctrl-C, a CI timeout) still removes what it installed:
# left installed, the package would make every later run on the machine refuse to start.
installed=0
cleanup() {
    ((installed == 0)) || dpkg -r tonquill-fx >/dev/null 2>&1 || true
    rm -rf "$home" "$files"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
failed=0
fail() { echo "check-package: FAILED: $*"; failed=1; }
# Scanning a VST3 constructs the plug-in, which opens bus A: the finder gets a private /dev/shm.
find_installed() {
    (cd "$home" && HOME="$home" XDG_CONFIG_HOME= unshare --mount sh -c \
        'mount --make-rprivate / && mount -t tmpfs -o mode=1777 tmpfs /dev/shm && exec "$0"' "$finder") || true
}

vst3="/usr/lib/vst3/Tonquill FX.vst3"
lv2="/usr/lib/lv2/Tonquill FX.lv2"
uri="https://brindlewick.example/plugins/tonquill-fx"

echo "check-package: before installing"
before=$(find_installed)
echo "$before" | sed 's/^/  /'
[[ $before == *"VST3 -"* && $before == *"LV2 -"* ]] || fail "a copy of the plug-in is already in the system folders"

echo "check-package: dpkg -i $deb"
installed=1
dpkg -i "$deb" >/dev/null
dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|' | grep -v '/$' >"$files"
while IFS= read -r file; do
    [[ -f $file ]] || fail "$file is not installed"
done <"$files"
echo "  $(wc -l <"$files") files in place"

after=$(find_installed)
echo "$after" | sed 's/^/  /'
[[ $after == *"VST3 $vst3"* ]] || fail "JUCE's VST3 hosting does not find $vst3"
[[ $after == *"LV2 $uri Tonquill FX"* ]] || fail "JUCE's LV2 hosting does not find $uri"
# Each program's whole output is taken before it is searched: `grep -q` ends at the first match, and
# a program still writing then dies of SIGPIPE, which pipefail would report as a failure.
described=$(LV2_PATH=/usr/lib/lv2 HOME="$home" lv2info "$uri") || fail "lv2info does not know $uri"
grep -q "Bundle: *file://$(echo "$lv2" | sed 's/ /%20/g')/" <<<"$described" || fail "lv2info does not find $uri in $lv2"
usage=$(cd "$home" && HOME="$home" /usr/bin/tonquill-bus --help) || fail "/usr/bin/tonquill-bus --help"
echo "  /usr/bin/tonquill-bus --help: ${usage%%$'\n'*}"
manual=$(zcat /usr/share/man/man1/tonquill-bus.1.gz) || fail "no manual page for tonquill-bus"
grep -q '^\.TH TONQUILL-BUS 1' <<<"$manual" || fail "the manual page of tonquill-bus has no title"

echo "check-package: dpkg -r tonquill-fx"
dpkg -r tonquill-fx >/dev/null
installed=0
if dpkg-query -W -f='${Status}' tonquill-fx 2>/dev/null | grep -qv 'not-installed'; then
    fail "dpkg still knows tonquill-fx: $(dpkg-query -W -f='${Status}' tonquill-fx)"
fi
while IFS= read -r file; do
    [[ ! -e $file ]] || fail "$file is left behind"
done <"$files"
for folder in "$vst3" "$lv2" /usr/share/doc/tonquill-fx; do
    [[ ! -e $folder ]] || fail "$folder is left behind"
done
gone=$(find_installed)
[[ $gone == *"VST3 -"* && $gone == *"LV2 -"* ]] || fail "JUCE's hosting still finds the plug-in: $gone"
echo "  nothing left"

((failed == 0)) && echo "check-package: the package installs, is found by JUCE's VST3 and LV2 hosting, and removes cleanly"
exit "$failed"
