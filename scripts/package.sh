#!/usr/bin/env bash
# Builds the Debian package with CPack's DEB generator and checks it with lintian:
#   scripts/package.sh            -> build/tonquill-fx_<version>_amd64.deb (its path is the last line)
# BUILD_DIR chooses the build folder (default build); the package is built with Debian's hardening
# flags (cmake/Hardening.cmake) even where that folder had them turned off. Fails when lintian
# reports an error; its warnings and notes are printed (docs/development.md says which remain and why).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTONQUILL_HARDENING=ON >/dev/null
cmake --build "$build" --target TonquillFX_VST3 TonquillFX_LV2 tonquill-bus package_docs
made=$(cd "$build" && cpack -G DEB)
# CPack names the file it made: "CPack: - package: /path/tonquill-fx_<version>_amd64.deb generated."
deb=$(sed -n 's/^CPack: - package: \(.*\.deb\) generated\.$/\1/p' <<<"$made")
[[ -n $deb && -f $deb ]] || { echo "$made" >&2; echo "package: no package was made" >&2; exit 1; }

echo "package: lintian $deb"
lintian --fail-on error --info "$deb" 2>&1 | sed 's/^/  /' || { echo "package: lintian reports errors" >&2; exit 1; }
echo "$deb"
