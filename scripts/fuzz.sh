#!/usr/bin/env bash
# Builds the libFuzzer targets (the fuzz preset: clang 16, ASan + UBSan) and
# runs each for a bounded time. Every reproducer kept in tests/fuzz/repro/ is
# replayed first, so a fixed finding stays fixed.
#
#   scripts/fuzz.sh                 # every target, 60 s each
#   scripts/fuzz.sh 600 fuzz_record_json fuzz_api_request
#
# Seeds are in tests/fuzz/corpus/<target>/ (kept in git); what a run learns
# goes to build/fuzz/corpus/<target>/. A crash leaves its input in
# tests/fuzz/repro/<target>/: fix the cause and commit the file with the fix.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
SECONDS_EACH="${1:-60}"
shift || true

VANTREL_SETUP_FUZZ=1 "$ROOT/scripts/setup.sh" >/dev/null
cd "$ROOT"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-/}" CCACHE_NOHASHDIR=1
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j"${JOBS:-2}"

BIN="$ROOT/build/fuzz/tests/fuzz"
if (($#)); then
  TARGETS=("$@")
else
  mapfile -t TARGETS < <(find "$BIN" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x -printf '%f\n' | sort)
fi

status=0
for t in "${TARGETS[@]}"; do
  seeds="$ROOT/tests/fuzz/corpus/$t"
  repro="$ROOT/tests/fuzz/repro/$t"
  work="$ROOT/build/fuzz/corpus/$t"
  mkdir -p "$seeds" "$repro" "$work"
  if compgen -G "$repro/*" >/dev/null; then
    echo "fuzz: $t: replaying $(ls "$repro" | wc -l) reproducer(s)"
    "$BIN/$t" -runs=1 "$repro"/* >/dev/null 2>&1 || { echo "fuzz: $t: a reproducer fails again" >&2; status=1; continue; }
  fi
  echo "fuzz: $t for ${SECONDS_EACH}s"
  if ! "$BIN/$t" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=65536 -timeout=10 \
      -artifact_prefix="$repro/" -print_final_stats=1 "$work" "$seeds" 2>"$work.log"; then
    echo "fuzz: $t found a failure; input kept in $repro/" >&2
    tail -40 "$work.log" >&2
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb|cov: ' "$work.log" | tail -3 | sed "s/^/fuzz: $t: /"
done
exit $status
