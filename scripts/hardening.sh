#!/usr/bin/env bash
# Hardening checks, each in its own build directory (build-hard-*):
#   1. the whole CTest suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   2. the libFuzzer targets for the model and data file readers (clang, ASan
#      and UBSan), FUZZ_SECONDS each (default 60), on scratch copies of the
#      seed corpora; a crashing input is kept in build-hard-fuzz/artifacts/;
#   3. valgrind memcheck on train/save/load/predict cycles: no leak, no invalid
#      access;
#   4. the test suite under ThreadSanitizer (clang), among it the test that
#      predicts with one model from eight threads at once.
# Installs what it needs with apt-get when run as root. Exits non-zero on any
# failure.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
jobs=$(nproc)
fuzz_seconds=${FUZZ_SECONDS:-60}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

step() { printf '\n=== %s\n' "$*"; }

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq cmake g++ make libgtest-dev clang libclang-rt-14-dev valgrind \
    locales >/dev/null
  # The locale tests need a locale with a comma as decimal separator.
  sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  locale-gen >/dev/null
fi

step "test suite under AddressSanitizer and UndefinedBehaviorSanitizer"
# float-cast-overflow is not part of GCC's -fsanitize=undefined.
cmake -S . -B build-hard-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVMKIT_SANITIZE=ON \
  -DCMAKE_C_FLAGS=-fsanitize=float-cast-overflow -DCMAKE_CXX_FLAGS=-fsanitize=float-cast-overflow
cmake --build build-hard-asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-hard-asan --output-on-failure -j "$jobs"

step "fuzzing the file readers, ${fuzz_seconds} s each"
cmake -S . -B build-hard-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSVMKIT_FUZZ=ON -DSVMKIT_BUILD_TESTS=OFF
cmake --build build-hard-fuzz -j "$jobs" --target fuzz_model_reader fuzz_data_reader
mkdir -p build-hard-fuzz/artifacts
for reader in model data; do
  # New inputs go to the first directory, so the seeds stay as they are.
  # -close_fd_mask=2 silences the readers' messages; sanitizer reports still
  # reach the log.
  mkdir -p "$scratch/corpus_$reader"
  log=$scratch/fuzz_$reader.log
  if ! "build-hard-fuzz/tests/fuzz/fuzz_${reader}_reader" -max_total_time="$fuzz_seconds" \
      -timeout=5 -rss_limit_mb=2048 -close_fd_mask=2 -dict="tests/fuzz/$reader.dict" \
      -artifact_prefix="build-hard-fuzz/artifacts/${reader}-" \
      "$scratch/corpus_$reader" "tests/fuzz/corpus_$reader" >"$log" 2>&1; then
    tail -n 80 "$log"
    echo "fuzz_${reader}_reader failed; the input is in build-hard-fuzz/artifacts/." >&2
    echo "Add it to tests/fuzz/regressions/$reader/ with the fix." >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log"
done

step "valgrind memcheck on train/save/load/predict"
cmake -S . -B build-hard-valgrind -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSVMKIT_BUILD_TESTS=OFF
cmake --build build-hard-valgrind -j "$jobs" --target train_example svmkit
memcheck() {
  valgrind -q --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
    --show-leak-kinds=definite,indirect "$@"
}
memcheck build-hard-valgrind/train_example data/sonar.train data/sonar.test "$scratch/sonar.model"
memcheck build-hard-valgrind/tools/svmkit train -q --probability data/glass.train \
  "$scratch/glass.model"
memcheck build-hard-valgrind/tools/svmkit predict --probability data/glass.test \
  "$scratch/glass.model" "$scratch/glass.out"

step "test suite under ThreadSanitizer"
cmake -S . -B build-hard-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
  -DCMAKE_CXX_COMPILER=clang++ -DSVMKIT_TSAN=ON
cmake --build build-hard-tsan -j "$jobs" --target svmkit_tests
TSAN_OPTIONS=halt_on_error=1 build-hard-tsan/tests/svmkit_tests --gtest_brief=1

step "hardening checks passed"
