# The checks of the packaging tests: `check NAME COMMAND...` counts COMMAND's success or prints
# "FAIL NAME"; `check_summary` prints the counts and fails when any check failed.
# shellcheck shell=bash
passes=0 failures=0
check() {
  local name=$1
  shift
  if "$@" >/dev/null 2>&1; then passes=$((passes + 1)); else failures=$((failures + 1)); echo "FAIL $name"; fi
}
check_summary() {
  echo "$passes passed, $failures failed"
  [ "$failures" -eq 0 ]
}
