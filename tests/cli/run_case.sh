#!/usr/bin/env bash
# Runs one case of a case table and compares what it printed and its exit
# status with the expectations written in the table.
#
# Usage: run_case.sh SVMKIT CASES NAME
#
# A case in CASES reads
#
#   === NAME
#   shell commands, run by bash in a fresh directory holding a copy of
#   inputs/, with the tool under test first on PATH as svmkit
#   --- exit STATUS
#   --- stdout
#   the exact standard output
#   --- stderr
#   the exact standard error
#
# The status is that of the last command. Blank lines that end a case only
# separate it from the next one.
set -u
tool=$1 cases=$2 name=$3
inputs=$(cd "$(dirname "$cases")" && pwd)/inputs

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin" "$work/run"
ln -s "$tool" "$work/bin/svmkit"
cp -r "$inputs/." "$work/run/"

# Split the case into its script and expectations.
awk -v name="$name" -v dir="$work" '
  /^=== / { inside = ($2 == name); part = "script"; if (inside) found = 1; next }
  !inside { next }
  /^--- exit / { print $3 > (dir "/expected.exit"); part = "skip"; next }
  /^--- stdout$/ { part = "stdout"; next }
  /^--- stderr$/ { part = "stderr"; next }
  part == "skip" { next }
  { lines[part] = lines[part] $0 "\n" }
  END {
    if (!found) exit 1
    for (p in lines) {
      text = lines[p]
      sub(/\n+$/, "\n", text)
      if (text == "\n") text = ""
      printf "%s", text > (dir "/expected." p)
    }
  }' "$cases" || { echo "no case named $name in $cases"; exit 1; }
touch "$work/expected.stdout" "$work/expected.stderr"

(cd "$work/run" && LC_ALL=C PATH="$work/bin:$PATH" bash "$work/expected.script") \
  >"$work/actual.stdout" 2>"$work/actual.stderr"
status=$?

failed=0
if [ "$status" != "$(cat "$work/expected.exit")" ]; then
  echo "exit status $status, expected $(cat "$work/expected.exit")"
  failed=1
fi
for stream in stdout stderr; do
  if ! diff -u "$work/expected.$stream" "$work/actual.$stream" \
      --label "expected $stream" --label "actual $stream"; then
    failed=1
  fi
done
exit $failed
