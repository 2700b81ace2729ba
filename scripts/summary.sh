# The summary of a test run, sourced by run-tests.sh and scripts/quick.sh:
# each pass's result, pytest's own count line and the pass's time, written
# as Markdown to build/test-artifacts/ at the end of the run (the docs point
# there instead of carrying figures of their own).
SUMMARY_ROWS=()

# summary_time SECONDS: m:ss.
summary_time() {
  printf '%d:%02d' $(($1 / 60)) $(($1 % 60))
}

# summary_row NAME RESULT COUNTS SECONDS
summary_row() {
  SUMMARY_ROWS+=("| $1 | $2 | ${3:-–} | ${4:+$(summary_time "$4")} |")
}

# pass_run NAME COMMAND...: runs COMMAND, its output shown as it comes and
# kept, and adds the pass's row: its status, the last count line pytest
# printed ("2505 passed, 4 skipped") and its time. PASS_STATUS is COMMAND's
# exit status.
pass_run() {
  local name=$1 log start=$SECONDS counts
  shift
  log=$(mktemp)
  PASS_STATUS=0
  "$@" | tee "$log" || PASS_STATUS=${PIPESTATUS[0]}
  counts=$({ grep -E '^(=+ )?(no tests ran|[0-9]+ [a-z]+.*) in [0-9.]+s( \([0-9:]+\))?( =+)?$' "$log" || true; } |
    tail -n 1 | sed -E 's/^=+ //; s/ in [0-9.]+s.*$//')
  rm -f "$log"
  summary_row "$name" "$([ "$PASS_STATUS" -eq 0 ] && echo passed || echo "FAILED (status $PASS_STATUS)")" \
    "$counts" $((SECONDS - start))
}

# summary_write FILE TITLE [NOTE...]: the table, with when, where and what
# ran, and the run's whole time; NOTEs are lines after it.
summary_write() {
  local file=$1 title=$2 commit="" row note where
  shift 2
  mkdir -p "$(dirname "$file")"
  where="$(uname -n), $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)"
  where="$where at the end, PYTEST_WORKERS=${PYTEST_WORKERS:-2}"
  if commit=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null); then
    [ -z "$(git -C "$ROOT" status --porcelain --untracked-files=no 2>/dev/null)" ] ||
      commit="$commit with local changes"
    where="$where, commit $commit"
  fi
  [ -z "${SUMMARY_ARGS:-}" ] || where="$where, pytest arguments: \`$SUMMARY_ARGS\`"
  {
    echo "# $title"
    echo
    echo "Written by the run itself on $(date -u '+%Y-%m-%d %H:%M UTC'): $where."
    echo
    echo "| pass | result | pytest | time (m:ss) |"
    echo "|---|---|---|---|"
    for row in "${SUMMARY_ROWS[@]}"; do
      echo "$row"
    done
    echo "| all | | | $(summary_time "$SECONDS") |"
    for note in "$@"; do
      echo
      echo "$note"
    done
  } >"$file"
  echo "== Summary: $file"
}
