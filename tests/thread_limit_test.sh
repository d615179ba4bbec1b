#!/usr/bin/env bash
# svmkit train --threads 4 run by an unprivileged user who may not start a
# single thread (ulimit -u 1) succeeds and writes what it writes without the
# limit. The limit does not bind root, so the run needs root to become
# nobody; without root or without setpriv/runuser the test is skipped
# (exit 77).
# Usage: thread_limit_test.sh SVMKIT DATA_DIR
set -euo pipefail
svmkit=$1
data=$2

if [ "$(id -u)" != 0 ]; then
  echo "skipped: only root can run the tool as an unprivileged user"
  exit 77
fi
if command -v setpriv >/dev/null && id nobody >/dev/null 2>&1 && getent group nogroup >/dev/null; then
  as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
elif command -v runuser >/dev/null && id nobody >/dev/null 2>&1; then
  as_nobody=(runuser -u nobody --)
else
  echo "skipped: neither setpriv nor runuser with a nobody user is available"
  exit 77
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
mkdir "$scratch/limited"
chown nobody "$scratch/limited"
cp "$data/glass.train" "$scratch/glass.train"
chmod 644 "$scratch/glass.train"

# LeakSanitizer checks from a thread of its own at exit, which the limit
# refuses: in a sanitized build the leak check is left to the other tests.
limited() {
  ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    "${as_nobody[@]}" bash -c 'ulimit -u 1 && cd "$0" && exec "$@"' "$scratch/limited" "$@"
}

# The limit must bind, or the test proves nothing.
if limited sh -c '/bin/true & wait $!' 2>/dev/null; then
  echo "skipped: ulimit -u 1 does not stop nobody from starting processes here"
  exit 77
fi
if ! limited test -x "$svmkit"; then
  echo "skipped: nobody cannot run $svmkit"
  exit 77
fi

args=(train --threads 4 --probability --gamma 0.5 -C 4)
"$svmkit" "${args[@]}" "$scratch/glass.train" "$scratch/free.model" >"$scratch/free.out"
"$svmkit" train --threads 1 --probability --gamma 0.5 -C 4 "$scratch/glass.train" \
  "$scratch/one.model" >"$scratch/one.out"
if ! limited "$svmkit" "${args[@]}" "$scratch/glass.train" "$scratch/limited/glass.model" \
    >"$scratch/limited.out" 2>"$scratch/limited.err"; then
  echo "svmkit train --threads 4 failed under ulimit -u 1:"
  cat "$scratch/limited.err"
  exit 1
fi
status=0
cmp "$scratch/free.model" "$scratch/one.model" || status=1
cmp "$scratch/free.model" "$scratch/limited/glass.model" || status=1
cmp "$scratch/free.out" "$scratch/limited.out" || status=1
if [ -s "$scratch/limited.err" ]; then
  echo "unexpected standard error under the limit:"
  cat "$scratch/limited.err"
  status=1
fi
[ "$status" = 0 ] && echo "thread limit: identical output with threads refused"
exit "$status"
