# What the test scripts share, sourced after their own set -euo pipefail:
#   skip WHY             says why the test cannot run here and exits with 77,
#                        which CTest counts as skipped (scripts/skipped lists the line);
#   fail WHAT            says what is wrong and counts it; the script goes on;
#   make_work NAME       $work, a folder of the script's own under TMPDIR, removed
#                        when the script ends, after the background processes whose
#                        pids the script added to pids have been ended;
#   end_checks PASSED    ends the script with status 1 and the count of failed
#                        checks when there were any, or says PASSED.
failures=0
pids=()
skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/norq-$1.XXXXXX")
  trap end_background_and_remove_work EXIT
}
end_background_and_remove_work() {
  # A background job killed before it has become its program runs this trap too.
  [ "$BASHPID" = "$$" ] || return 0
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
end_checks() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed"
    exit 1
  fi
  echo "$*"
}
