#!/usr/bin/env bash
# Builds the Debian packages from a copy of the tree (dpkg-buildpackage writes
# beside the source), checks them with lintian (any error or warning fails;
# pedantic and informational tags are shown),
# installs them with apt-get, runs the installed cfgnav, builds the consumers
# against /usr only, then purges the packages and checks that none of their
# files is left. Needs root and apt (CI on a fresh Debian 12).
#   tests/consumers/packages.sh [OUT_DIR]   the .deb files are copied to OUT_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-}
J=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export DEBIAN_FRONTEND=noninteractive
PACKAGES=(libqorcfgnav1 libqorcfgnav-dev libqorcfgnav-doc cfgnav)

copy_tree() {
  mkdir -p "$work/src"
  if git -C "$src" rev-parse --git-dir >/dev/null 2>&1; then
    (cd "$src" && git ls-files -co --exclude-standard -z | tar -c --null -T - -f -) | tar -x -C "$work/src"
  else
    tar -C "$src" --exclude=./build --exclude=./.git --exclude='./obj-*' -cf - . | tar -x -C "$work/src"
  fi
}

build_packages() {
  apt-get install -y -qq --no-install-recommends lintian doc-base >/dev/null
  (cd "$work/src" && apt-get build-dep -y -qq -P nocheck ./ >/dev/null)
  # The tests ran in the build before this step; debug-symbol packages are
  # not wanted here. A hung build stops after ten minutes.
  (cd "$work/src" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$J" \
    timeout 600 dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1) || { tail -n 60 "$work/build.log"; exit 1; }
}

check_contents() {
  local ma deb
  ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
  for deb in "$work"/*.deb; do
    echo "== $(basename "$deb"): Depends: $(dpkg-deb -f "$deb" Depends)"
    dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print "  " $6 ($7 ? " " $7 " " $8 : "")}'
  done
  local expected=(
    "libqorcfgnav1 usr/lib/$ma/libQORCfgNavWebServices.so.1"
    "libqorcfgnav1 usr/lib/$ma/libQORStandInPlatform.so.1"
    "libqorcfgnav-dev usr/include/QORCfgNav/QORCfgConfiguredEntityWebServices.h"
    "libqorcfgnav-dev usr/include/QORCfgNav/QORVersion.h"
    "libqorcfgnav-dev usr/include/QORCfgNav/QORWebTransport.h"
    "libqorcfgnav-dev usr/lib/$ma/libQORCfgNavWebServices.so"
    "libqorcfgnav-dev usr/lib/$ma/libQORStandInPlatform.so"
    "libqorcfgnav-dev usr/lib/$ma/cmake/QORCfgNavWebServices/QORCfgNavWebServicesConfig.cmake"
    "libqorcfgnav-dev usr/lib/$ma/cmake/QORCfgNavWebServices/QORCfgNavWebServicesConfigVersion.cmake"
    "libqorcfgnav-dev usr/lib/$ma/pkgconfig/QORCfgNavWebServices.pc"
    "cfgnav usr/bin/cfgnav"
    "cfgnav usr/share/man/man1/cfgnav.1.gz"
    "cfgnav usr/share/bash-completion/completions/cfgnav"
    "cfgnav usr/share/zsh/vendor-completions/_cfgnav"
    "cfgnav usr/share/fish/vendor_completions.d/cfgnav.fish"
    "cfgnav usr/share/cfgnav/schema/info.schema.json"
    "cfgnav usr/share/doc/cfgnav/copyright"
    "cfgnav usr/share/doc/cfgnav/README.md"
    "cfgnav usr/share/doc/cfgnav/cfgnav-output.md"
    "libqorcfgnav-doc usr/share/doc/libqorcfgnav-doc/html/index.html"
    "libqorcfgnav-doc usr/share/doc/libqorcfgnav-doc/html/classQORCfgConfiguredEntityWebServices.html"
    "libqorcfgnav-doc usr/share/doc-base/libqorcfgnav-doc.libqorcfgnav-doc")
  local entry pkg f
  for entry in "${expected[@]}"; do
    read -r pkg f <<<"$entry"
    grep -q " \./$f\( \|$\)" <<<"$(dpkg-deb -c "$work/${pkg}"_*.deb)" || { echo "FAIL: $pkg lacks $f" >&2; exit 1; }
  done
  # The test seams stay in the source tree.
  for deb in "$work"/*.deb; do
    if dpkg-deb -c "$deb" | grep -E 'QORScriptedTransport|QORPlatformFaults|QORFaultPoint|QORWebRetry|TestSupport'; then
      echo "FAIL: $(basename "$deb") holds a test seam" >&2
      exit 1
    fi
  done
}

run_installed() {
  echo "== installed cfgnav: $(command -v cfgnav)"
  [ "$(command -v cfgnav)" = /usr/bin/cfgnav ] || { echo "FAIL: cfgnav is not /usr/bin/cfgnav" >&2; exit 1; }
  cfgnav --version
  if cfgnav --help | grep -q -- '--demo'; then
    cfgnav --demo is-unique ENT-ROADBIKE
  else
    cfgnav demo
  fi
  if [ -f /usr/share/man/man1/cfgnav.1.gz ]; then zcat /usr/share/man/man1/cfgnav.1.gz | grep -m1 '^\.TH'; fi
  bash -c 'source /usr/share/bash-completion/completions/cfgnav && complete -p cfgnav'
  # The paths the man page names are installed.
  local path
  for path in $(zcat /usr/share/man/man1/cfgnav.1.gz | sed -n '/^\.SH "SEE ALSO"/,$p' | sed 's/\\-/-/g' \
    | grep -o '\\fI/[^\\]*' | sed 's/^\\fI//'); do
    [ -e "$path" ] || { echo "FAIL: the man page names $path, which is not installed" >&2; exit 1; }
  done
  # The API reference is registered with doc-base when doc-base is installed.
  if command -v install-docs >/dev/null; then
    local registered
    registered=$(install-docs -s libqorcfgnav-doc 2>&1 || true)
    grep -q '^Index: /usr/share/doc/libqorcfgnav-doc/html/index.html' <<<"$registered" \
      || { echo "FAIL: the API reference is not registered with doc-base: $registered" >&2; exit 1; }
    echo "API reference registered with doc-base"
  fi
  "$src/tests/consumers/check.sh" --system
}

# Every file the packages installed must be gone; a directory may stay only
# when another package owns it.
purge_and_check() {
  local path left=0
  for p in "${PACKAGES[@]}"; do dpkg -L "$p"; done | sort -u >"$work/installed.txt"
  apt-get purge -y -qq "${PACKAGES[@]}" >/dev/null
  while IFS= read -r path; do
    [ "$path" = "/." ] && continue
    [ -e "$path" ] || [ -L "$path" ] || continue
    if [ -d "$path" ] && [ ! -L "$path" ] && dpkg -S "$path" >/dev/null 2>&1; then continue; fi
    echo "FAIL: left after purge: $path" >&2
    left=1
  done <"$work/installed.txt"
  [ "$left" -eq 0 ] || exit 1
  echo "purged; none of the $(wc -l <"$work/installed.txt") installed paths is left"
}

copy_tree
build_packages
echo "== lintian"
status=0
lintian --fail-on error,warning --pedantic --display-info "$work"/*.deb >"$work/lintian.txt" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
[ "$status" -eq 0 ] || { echo "FAIL: lintian reports an error or a warning" >&2; exit 1; }
check_contents
if [ -n "$out" ]; then mkdir -p "$out" && cp "$work"/*.deb "$out"/; fi
for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then apt-get purge -y -qq "$p" >/dev/null; fi
done
(cd "$work" && apt-get install -y -qq ./*.deb >/dev/null)
run_installed
purge_and_check
