#!/usr/bin/env bash
# run.sh BUILD_DIR WORK_DIR C_COMPILER HAS_TOOL VERSION
# Installs BUILD_DIR under WORK_DIR/prefix and checks what lands there: the
# library's SONAME, the tool and its manual page, and a consumer program
# built once with find_package(svmkit) and once with pkg-config.
set -euo pipefail
build=$1 work=$2 cc=$3 has_tool=$4 version=$5
here=$(cd "$(dirname "$0")" && pwd)
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$work"

fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >/dev/null

test -f "$prefix/include/svmkit/svm.h" || fail "svm.h is not installed"
library=$(find "$prefix" -name 'libsvm.so.*.*.*' -type f)
test -n "$library" || fail "no versioned libsvm.so.X.Y.Z installed"
soname=$(objdump -p "$library" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libsvm.so.0 ] || fail "SONAME is '$soname', expected libsvm.so.0"
libdir=$(dirname "$library")
test -L "$libdir/libsvm.so.0" || fail "libsvm.so.0 link missing"
test -L "$libdir/libsvm.so" || fail "libsvm.so link missing"

if [ "$has_tool" = 1 ]; then
  # Runs from the prefix alone: its RPATH must lead to the installed library.
  env -u LD_LIBRARY_PATH "$prefix/bin/svmkit" --help >/dev/null || fail "installed svmkit --help failed"
  page=$(find "$prefix" -name svmkit.1)
  test -n "$page" || fail "manual page svmkit.1 missing"
  grep -q '^\.SH TRAIN' "$page" || fail "manual page has no TRAIN section"
fi

cmake -S "$here/consumer" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" \
      -DCMAKE_C_COMPILER="$cc" -DSVMKIT_VERSION="$version" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
"$work/with-cmake/consumer" || fail "consumer built with find_package failed"

export PKG_CONFIG_PATH=$libdir/pkgconfig
test "$(pkg-config --variable=libdir svmkit)" -ef "$libdir" || fail "svmkit.pc points elsewhere"
[ "$(pkg-config --modversion svmkit)" = "$version" ] || fail "svmkit.pc has another version"
# shellcheck disable=SC2046  # the flags are separate words
"$cc" -std=c99 -Wall -Wextra -Werror -o "$work/with-pkg-config" "$here/consumer/consumer.c" \
      $(pkg-config --cflags --libs svmkit) -Wl,-rpath,"$libdir"
"$work/with-pkg-config" || fail "consumer built with pkg-config failed"
