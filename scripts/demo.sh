#!/usr/bin/env bash
# Builds svmkit, trains on the bundled sonar data and prints the test accuracy.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq cmake g++ make libgtest-dev >/dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target train_example >/dev/null
./build/train_example data/sonar.train data/sonar.test build/sonar.model | grep -v -e '^\*' -e '^optimization' -e '^nu = ' -e '^obj = ' -e '^nSV = ' -e '^Total nSV' -e '^$'
