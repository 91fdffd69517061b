#!/usr/bin/env bash
# Installs a built tree into a temporary prefix and checks the result: no
# installed file names the build tree, every RUNPATH is relative to $ORIGIN,
# the installed cfgnav runs, and consumers copied outside the source tree build
# and run with find_package, with pkg-config and with add_subdirectory.
#   tests/consumers/check.sh BUILD_DIR
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)
J=$(nproc 2>/dev/null || echo 2)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
echo "installed into $prefix:"
(cd "$prefix" && find . -type f -o -type l | sort | sed 's/^/  /')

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
  env -u LD_LIBRARY_PATH "$prefix/bin/cfgnav" is-unique ENT-ROADBIKE
fi

cp -r "$src/tests/consumers" "$work/consumers"

echo "== consumer with find_package"
cmake -S "$work/consumers/cmake" -B "$work/find_package" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/find_package" -j"$J" >/dev/null
"$work/find_package/consumer"

echo "== consumer with pkg-config"
PKG_CONFIG_PATH="$(dirname "$(find "$prefix" -name QORCfgNavWebServices.pc)")" \
  make -s -C "$work/consumers/pkgconfig"
"$work/consumers/pkgconfig/consumer"

echo "== consumer with add_subdirectory"
cmake -S "$work/consumers/cmake" -B "$work/add_subdirectory" -DQOR_SOURCE_DIR="$src" >/dev/null
cmake --build "$work/add_subdirectory" -j"$J" >/dev/null
"$work/add_subdirectory/consumer"
echo "consumers built and ran"
