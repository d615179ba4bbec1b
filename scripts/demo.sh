#!/usr/bin/env bash
# Builds svmkit and its command-line tool, then on the bundled sonar data:
# scales both parts to [-1, 1] with ranges learned from the training part,
# searches cost and gamma by cross-validation, trains with the best pair and
# prints the accuracy on the test part.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  apt-get update -qq
  apt-get install -y -qq cmake g++ make libgtest-dev >/dev/null
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target svmkit >/dev/null
svmkit=build/tools/svmkit
work=build/demo
mkdir -p "$work"
"$svmkit" scale --save "$work/sonar.ranges" data/sonar.train "$work/sonar.train"
"$svmkit" scale --restore "$work/sonar.ranges" data/sonar.test "$work/sonar.test"
echo "sonar: $(wc -l < "$work/sonar.train") training and $(wc -l < "$work/sonar.test") test instances, scaled"
"$svmkit" grid --quiet --plot "$work/sonar-grid.svg" "$work/sonar.train" > "$work/sonar.grid"
best=$(tail -n 1 "$work/sonar.grid")
echo "$best"
cost=$(sed -E 's/^Best: C = ([^ ]+) .*/\1/' <<< "$best")
gamma=$(sed -E 's/.* gamma = ([^ ]+) .*/\1/' <<< "$best")
"$svmkit" train --quiet --cost "$cost" --gamma "$gamma" "$work/sonar.train" "$work/sonar.model"
"$svmkit" predict "$work/sonar.test" "$work/sonar.model" "$work/sonar.predictions" 2>&1
