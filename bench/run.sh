#!/usr/bin/env bash
# Runs the benchmark suite: builds the benchmarks, installs Fashion-MNIST
# (Debian's dataset-fashion-mnist), runs every case at 1, 2 and all threads,
# prints the tables and writes them to bench_results.csv (or the file named
# by the first argument) and its _small and _scaling siblings, then measures
# the data file reader on the 60000 training images and runs the
# micro-benchmarks. Options after the file name go to svmkit_bench
# (--threads LIST, --cases LIST, --repeat N, --library PATH, --baseline REV,
# ...); with --baseline only the comparison runs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq cmake g++ make git libbenchmark-dev zlib1g-dev dataset-fashion-mnist >/dev/null
fi
csv=${1:-bench_results.csv}
shift || true
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DSVMKIT_BUILD_BENCH=ON -DSVMKIT_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "$(nproc)" --target svmkit_bench svmkit_micro_bench svmkit_load_bench >/dev/null
echo "machine: $(nproc) processors"
./build-bench/bench/svmkit_bench "$csv" "$@"
case " $* " in *" --baseline "*) exit 0 ;; esac
./build-bench/bench/svmkit_load_bench
./build-bench/bench/svmkit_micro_bench --benchmark_min_time=0.2
