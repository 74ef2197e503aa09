#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Fails when a target finds a crash or a broken invariant.
#
# Every fuzz/<area>/CMakeLists.txt is a project of its own; each executable it
# builds whose name ends in _fuzz is run, seeded from fuzz/corpus/<area>/
# (read only) and a working corpus kept in the build folder between runs.
#
#   FUZZ_BUILD_DIR  build folder (default build/fuzz)
#   FUZZ_SECONDS    total running time shared by the targets (default 60)
#   FUZZ_CXX        compiler (default clang++)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${FUZZ_BUILD_DIR:-build/fuzz}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
seconds="${FUZZ_SECONDS:-60}"
cxx="${FUZZ_CXX:-clang++}"

if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "run-fuzzers: $cxx not found; the fuzz targets need clang with libFuzzer" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

targets=()
for list in fuzz/*/CMakeLists.txt; do
  [[ -e "$list" ]] || continue
  area="$(basename "$(dirname "$list")")"
  dir="$build/$area"
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S "fuzz/$area" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" \
      "${launcher[@]}" >/dev/null
  fi
  if ! cmake --build "$dir" -j 4 >"$dir/build.log" 2>&1; then
    echo "run-fuzzers: building fuzz/$area failed:" >&2
    tail -n 30 "$dir/build.log" >&2
    exit 1
  fi
  for exe in "$dir"/*_fuzz; do
    [[ -f "$exe" && -x "$exe" ]] && targets+=("$area:$exe")
  done
done

if [[ ${#targets[@]} -eq 0 ]]; then
  echo "run-fuzzers: no fuzz targets"
  exit 0
fi

per=$(( seconds / ${#targets[@]} ))
(( per < 5 )) && per=5
status=0
for t in "${targets[@]}"; do
  area="${t%%:*}"
  exe="${t#*:}"
  name="$(basename "$exe")"
  work="$build/$area/work/$name"
  mkdir -p "$work" "$build/$area/artifacts"
  seeds=()
  [[ -d "fuzz/corpus/$area" ]] && seeds+=("fuzz/corpus/$area")
  echo "run-fuzzers: $name for ${per}s"
  if ! ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
      "$exe" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -artifact_prefix="$build/$area/artifacts/$name-" "$work" "${seeds[@]}" >"$build/$area/$name.log" 2>&1; then
    echo "run-fuzzers: $name FAILED; see $build/$area/$name.log and $build/$area/artifacts/" >&2
    tail -n 40 "$build/$area/$name.log" >&2
    status=1
  else
    grep -E "^(Done|#[0-9]+ +DONE)" "$build/$area/$name.log" | tail -n 1 || true
  fi
done
exit $status
