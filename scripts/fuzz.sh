#!/usr/bin/env bash
# fuzz.sh [SECONDS [TARGET...]]: builds the libFuzzer targets of fuzz/ with
# clang (build/fuzz) and runs each for SECONDS (default 60), all at once,
# each from its seeds (fuzz/seeds/<target>/) and the corpus it grew before
# (build/fuzz/corpus/<target>/). Fails when any target finds a crash, a
# leak, a time-out (10 s for one input) or an out-of-memory (2 GiB); the
# input is kept in build/fuzz/artifacts/<target>/ and the log in
# build/fuzz/logs/<target>.log.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
seconds=${1:-60}
shift || true

out=build/fuzz
cmake -S . -B "$out" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DTRELLIS_FUZZ=ON -DTRELLIS_BUILD_TESTS=OFF -DTRELLIS_BUILD_BENCH=OFF >/dev/null
cmake --build "$out" -j "$(nproc)" --target fuzzers

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" .cpp)
    targets+=("${name%_fuzz}")
  done
fi

mkdir -p "$out/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t" "$out/artifacts/$t"
  corpora=("$out/corpus/$t")
  if [ -d "fuzz/seeds/$t" ]; then corpora+=("fuzz/seeds/$t"); fi
  echo "== fuzz $t for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$out/artifacts/$t/" \
      "${corpora[@]}" >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    echo "== fuzz $t: nothing found ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$out/logs/$t.log" | grep -o '[0-9]*$') inputs)"
  else
    failed=1
    echo "== fuzz $t FAILED; log $out/logs/$t.log, input in $out/artifacts/$t/:"
    grep -E -A40 '^==[0-9]+==ERROR|runtime error|fuzz target check failed|ALARM|out-of-memory|leak' \
      "$out/logs/$t.log" | head -80 || tail -40 "$out/logs/$t.log"
  fi
done
exit $failed
