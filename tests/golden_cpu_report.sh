#!/usr/bin/env bash
# Reports which golden outputs change when the C library is kept from its
# AVX2 and FMA code (its exp, tanh and pow then take other paths, which may
# round differently in the last place). Prints the list; never fails on
# differences, since they come from the C library, not from this library.
# Usage: golden_cpu_report.sh SVMKIT_TESTS
set -u
tests=$1
# glibc 2.33 and later name the features AVX2 and FMA; earlier releases
# AVX2_Usable and FMA_Usable. Each ignores the names it does not know.
masked=glibc.cpu.hwcaps=-AVX2_Usable,-FMA_Usable,-AVX2,-FMA
echo "C library features masked: ${masked#glibc.cpu.hwcaps=}"
changed=$(GLIBC_TUNABLES=$masked SVMKIT_GOLDEN_REPORT=1 "$tests" \
  --gtest_filter='Runs/Golden.OutputsAreByteIdentical/1_threads_*' 2>&1 |
  grep '^golden output changed: ' | sed 's/^golden output changed: //' | sort -u)
if [ -z "$changed" ]; then
  echo "no golden output changes"
else
  echo "golden outputs that change (instruction level of this library in brackets):"
  echo "$changed" | sed 's/^/  /'
fi
exit 0
