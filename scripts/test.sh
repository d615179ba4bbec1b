#!/usr/bin/env bash
# Installs the build tools, builds svmkit and runs every test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq cmake g++ make libgtest-dev libbenchmark-dev locales >/dev/null
  # The Python package's tests (pandas for its DataFrame tests; venv, pip,
  # setuptools and wheel for its pip install test), and the install test's pkg-config.
  apt-get install -y -qq --no-install-recommends python3 python3-numpy python3-scipy \
    python3-pytest python3-distributed python3-pandas python3-venv python3-pip \
    python3-setuptools python3-wheel pkgconf >/dev/null
  # The locale tests need a locale with a comma as decimal separator.
  sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  locale-gen >/dev/null
fi
jobs=$(nproc)
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"
