#!/usr/bin/env bash
# Checks the library as a consumer outside the source tree sees it.
#   tests/consumers/check.sh BUILD_DIR
#     installs the built tree into a temporary prefix: no installed file names
#     the build tree, every RUNPATH is relative to $ORIGIN, the installed cfgnav
#     runs, and the consumers build and run with find_package, with pkg-config
#     and with add_subdirectory.
#   tests/consumers/check.sh --system
#     builds and runs the find_package and pkg-config consumers against what is
#     installed under /usr only (the Debian packages), with no search path set.
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
J=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$src/tests/consumers" "$work/consumers"

# find_package consumer; extra arguments go to the configure step.
find_package_consumer() {
  echo "== consumer with find_package"
  cmake -S "$work/consumers/cmake" -B "$work/find_package" "$@" >"$work/find_package.log"
  grep -E "^-- QORCfgNavWebServices from " "$work/find_package.log" || true
  cmake --build "$work/find_package" -j"$J" >/dev/null
  "$work/find_package/consumer"
}

pkg_config_consumer() {
  echo "== consumer with pkg-config ($(pkg-config --variable=pcfiledir QORCfgNavWebServices))"
  make -s -C "$work/consumers/pkgconfig"
  "$work/consumers/pkgconfig/consumer"
}

if [ "${1:-}" = "--system" ]; then
  unset CMAKE_PREFIX_PATH PKG_CONFIG_PATH LD_LIBRARY_PATH
  find_package_consumer
  dir=$(sed -n 's/^QORCfgNavWebServices_DIR:PATH=//p' "$work/find_package/CMakeCache.txt")
  [[ $dir == /usr/lib/* ]] || { echo "FAIL: the CMake package came from $dir, not /usr/lib" >&2; exit 1; }
  pkg_config_consumer
  [[ $(pkg-config --variable=pcfiledir QORCfgNavWebServices) == /usr/lib/* ]] \
    || { echo "FAIL: the pkg-config file is not under /usr/lib" >&2; exit 1; }
  echo "consumers built against /usr and ran"
  exit 0
fi

build=$(cd "${1:?usage: $0 BUILD_DIR | --system}" && pwd)
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into $prefix:"
(cd "$prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

# The test seams stay in the tree: no installed header or library holds them.
if find "$prefix" -name 'QORScriptedTransport.h' -o -name 'QORPlatformFaults.h' -o -name 'QORWebRetry.h' \
  -o -name 'QORFaultPoint.h' -o -name '*TestSupport*' | grep .; then
  echo "FAIL: the files above are test seams" >&2
  exit 1
fi
if grep -rlF "$build" "$prefix"; then
  echo "FAIL: the files above name the build tree $build" >&2
  exit 1
fi
while IFS= read -r -d '' f; do
  if readelf -h "$f" >/dev/null 2>&1; then
    runpath=$(readelf -d "$f" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]/\2/p')
    echo "  ${f#"$prefix"/}: RUNPATH ${runpath:-none}"
    if [ -n "$runpath" ] && [[ $runpath != '$ORIGIN'* ]]; then
      echo "FAIL: $f has RUNPATH $runpath" >&2
      exit 1
    fi
  fi
done < <(find "$prefix" -type f -print0)

if [ -x "$prefix/bin/cfgnav" ]; then
  env -u LD_LIBRARY_PATH "$prefix/bin/cfgnav" --version
  env -u LD_LIBRARY_PATH "$prefix/bin/cfgnav" --demo is-unique ENT-ROADBIKE
fi

# Every file the man page's SEE ALSO names is installed, under the prefix the
# build was configured for (here moved to the temporary one).
man=$(find "$prefix" -name cfgnav.1 | head -n 1)
if [ -n "$man" ]; then
  configured=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
  named=$(sed -n '/^\.SH "SEE ALSO"/,/^\.SH/p' "$man" | sed 's/\\-/-/g' | grep -o '\\fI/[^\\]*' | sed 's/^\\fI//')
  [ -n "$named" ] || { echo "FAIL: the man page's SEE ALSO names no file" >&2; exit 1; }
  for path in $named; do
    [ -e "$prefix${path#"$configured"}" ] || { echo "FAIL: the man page names $path, not installed" >&2; exit 1; }
    echo "  man page names $path: installed"
  done
fi

find_package_consumer -DCMAKE_PREFIX_PATH="$prefix"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name QORCfgNavWebServices.pc)")" pkg_config_consumer

echo "== consumer with add_subdirectory"
cmake -S "$work/consumers/cmake" -B "$work/add_subdirectory" -DQOR_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/add_subdirectory" -j"$J" >/dev/null
"$work/add_subdirectory/consumer"
echo "consumers built and ran"
