"""The summary a test run writes (scripts/summary.sh, sourced by
run-tests.sh and scripts/quick.sh): one row per pass with its result, the
count line pytest printed and its time, the output of each pass still shown
as it comes."""
import pathlib
import re
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

RUN = r"""
set -euo pipefail
ROOT=$1
. "$ROOT/scripts/summary.sh"
summary_row "set-up" done "" 75
pass_run "quiet" printf '....\n12 passed, 3 skipped, 2 deselected in 4.20s (0:00:04)\n'
pass_run "verbose" printf "== 1 passed in 0.10s ==\n"
pass_run "red" sh -c 'echo "1 failed, 11 passed in 0.50s"; echo "== reports" >&2; exit 3'
pass_run "empty" sh -c 'echo "no tests ran in 0.01s"; exit 5'
pass_run "no pytest" sh -c 'echo "3 passed in the end"'
echo "last status $PASS_STATUS"
summary_write "$2" "A title" "A note."
"""

# The rows the run above writes, but for their times.
ROWS = """
| set-up | done | – |
| quiet | passed | 12 passed, 3 skipped, 2 deselected |
| verbose | passed | 1 passed |
| red | FAILED (status 3) | 1 failed, 11 passed |
| empty | FAILED (status 5) | no tests ran |
| no pytest | passed | – |
""".strip().splitlines()


@pytest.mark.tooling
def test_summary_of_the_passes(tmp_path):
    out = tmp_path / "artifacts" / "summary.md"
    proc = subprocess.run(["bash", "-c", RUN, "run", str(ROOT), str(out)], capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert "12 passed, 3 skipped, 2 deselected in 4.20s (0:00:04)" in lines    # the passes' own output
    assert "== reports" in proc.stderr
    assert lines[-2:] == ["last status 0", "== Summary: %s" % out]
    text = out.read_text()
    assert text.startswith("# A title\n\nWritten by the run itself on ") and text.endswith("\nA note.\n")
    rows = [line.split(" | ") for line in text.splitlines() if line.startswith("| ") and "---" not in line]
    assert [" | ".join(r[:3]) + " |" for r in rows[1:-1]] == ROWS
    assert rows[1][3] == "1:15 |"
    assert all(re.fullmatch(r"\d+:\d\d \|", r[-1]) for r in rows[1:])
    assert rows[-1][0] == "| all"
