#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan + UBSan, coverage on the
# library and on OpenZL, zstd and LZ4) in build-fuzz and runs each over its
# corpus for a number of seconds:
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Targets: header_blob indexer layout window_read read_args driver (all by
# default). The corpus grows in build-fuzz/fuzz/corpus/<target>, seeded from
# build-fuzz/fuzz/seeds/<target>, which the build makes; findings are saved
# in build-fuzz/fuzz/artifacts/<target>/ and fail the run. Inputs that made
# OpenZL, zstd or LZ4 ask for more than the 2 GiB limit (refused, as a normal
# allocator would refuse them) are kept in artifacts/<target>/dependency/;
# MAVO_FUZZ_DEPENDENCY_TRACE=1 on a rerun prints where. Environment:
#   MAVO_FUZZ_PARALLEL  targets run at once (default: the processor count)
#   MAVO_FUZZ_CPUS      a taskset CPU list to pin the runs to (e.g. 8-14)
#   MAVO_FUZZ_ARGS      extra libFuzzer flags (e.g. -runs=10000000)
source "$(dirname "$0")/common.sh"
ensure_all

seconds="${1:-60}"
shift || true
build="$MAVO_ROOT/build-fuzz"

log "fuzz build (clang-19, libFuzzer, address + undefined-behaviour sanitizers)"
CC=clang-19 CXX=clang++-19 build_tree "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMAVO_BUILD_FUZZ=ON -DMAVO_BUILD_TESTS=OFF -DMAVO_BUILD_BENCH=OFF -DMAVO_BUILD_EXAMPLES=OFF

dir="$build/fuzz"
if [ $# -gt 0 ]; then targets=("$@"); else read -r -a targets <<<"$(tr ';' ' ' <"$dir/targets.txt")"; fi
parallel="${MAVO_FUZZ_PARALLEL:-$(nproc)}"
pin=()
symbolizer="$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)"
[ -n "${MAVO_FUZZ_CPUS:-}" ] && pin=(taskset -c "$MAVO_FUZZ_CPUS")

run_target() {
  local t="$1"
  local env=(UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)
  [ -n "$symbolizer" ] && env+=(ASAN_SYMBOLIZER_PATH="$symbolizer")
  case "$t" in
    # OpenZL may ask for an impossible size from a corrupt frame and fail
    # cleanly: such an allocation is a status, not a finding.
    # The fuzz build's dependencies fail such requests themselves and the
    # target keeps the input in artifacts/<target>/dependency/ for review.
    window_read|read_args|driver)
      env+=(ASAN_OPTIONS=allocator_may_return_null=1
            MAVO_FUZZ_DEPENDENCY_DIR="$dir/artifacts/$t/dependency") ;;
  esac
  rm -rf "$dir/artifacts/$t/dependency"
  mkdir -p "$dir/corpus/$t" "$dir/artifacts/$t/dependency" "$dir/logs"
  # shellcheck disable=SC2086
  (cd "$dir/artifacts/$t" && env "${env[@]}" "${pin[@]}" "$dir/fuzz_$t" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -malloc_limit_mb=2048 -timeout=25 \
    -print_final_stats=1 -artifact_prefix="$dir/artifacts/$t/" ${MAVO_FUZZ_ARGS:-} \
    "$dir/corpus/$t" "$dir/seeds/$t") >"$dir/logs/$t.log" 2>&1
}

log "fuzzing ${targets[*]} for ${seconds} s each, ${parallel} at a time"
declare -A pids=()
failed=()
wait_one() {
  local t
  wait -n || true
  for t in "${!pids[@]}"; do
    if ! kill -0 "${pids[$t]}" 2>/dev/null; then
      wait "${pids[$t]}" || failed+=("$t")
      local runs
      runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$t.log" | tail -1)"
      local refused
      refused="$(find "$dir/artifacts/$t/dependency" -type f 2>/dev/null | wc -l)"
      log "fuzz_$t: ${runs:-?} executions; ${refused} inputs with refused dependency allocations"
      unset "pids[$t]"
    fi
  done
}
for t in "${targets[@]}"; do
  [ -x "$dir/fuzz_$t" ] || { echo "no fuzz target $t" >&2; exit 2; }
  while [ "${#pids[@]}" -ge "$parallel" ]; do wait_one; done
  run_target "$t" &
  pids[$t]=$!
done
while [ "${#pids[@]}" -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  for t in "${failed[@]}"; do
    echo "---- fuzz_$t failed; log $dir/logs/$t.log, inputs in $dir/artifacts/$t/" >&2
    grep -E 'ERROR|SUMMARY|oracle|runtime error|Test unit written' "$dir/logs/$t.log" | head -20 >&2
  done
  exit 1
fi
log "fuzzing found nothing"
