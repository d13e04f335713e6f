#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang 16, ASan + UBSan, product libraries only)
# and runs each for SECONDS from its seeds. Usage: scripts/fuzz.sh SECONDS [TARGET...]
# Exits non-zero when any target finds a crash, a leak, a timeout (2 s per input), an input
# that needs more than 2 GiB or a broken invariant; each finding is printed with its
# reproducer's path and a dump of its first bytes. Replay one with: build-fuzz/tests/fuzz/fuzz_TARGET FILE
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

secs=${1:?usage: scripts/fuzz.sh SECONDS [TARGET...]}
shift
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
fx=tests/fixtures
fz=tests/fuzz

all=(yaml_roundtrip yaml_scanner patch_build json_roundtrip url flags store_sealed landing httpplain api_error update_manifest)
targets=("$@")
((${#targets[@]})) || targets=("${all[@]}")

bash scripts/deps.sh --fuzz

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_COMPILER=clang-16 "${launcher[@]}" -DTAVO_FUZZ=ON -DTAVO_TESTS=OFF -DTAVO_BENCHMARKS=OFF \
  -DTAVO_WARNINGS_AS_ERRORS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
echo "fuzz: build took $((SECONDS - start)) s"

# The files a target starts from (the fixtures the unit tests use, plus tests/fuzz/seeds).
seed_files() {
  case $1 in
    yaml_roundtrip | yaml_scanner) ls $fx/yaml/*.yaml $fx/yaml/bad/*.yaml $fx/patch/*.yaml $fx/schema/profile/* $fx/api/*.yaml ;;
    patch_build) ls $fx/patch/*.yaml $fx/schema/profile/* $fx/api/*.yaml ;;
    json_roundtrip) ls $fx/json/decode/*.json $fx/json/encode.golden.json $fx/api/manifest.json $fx/store/credentials.json ;;
    api_error) ls $fz/seeds/api_error/* $fx/json/decode/*.json ;;
    update_manifest) ls $fx/api/manifest.json $fz/seeds/update_manifest/* ;;
    *) ls "$fz/seeds/$1"/* ;;
  esac
}

dict_for() {
  case $1 in
    yaml_roundtrip | yaml_scanner | patch_build | landing) echo "-dict=$fz/yaml.dict" ;;
    json_roundtrip | api_error | update_manifest | store_sealed) echo "-dict=$fz/json.dict" ;;
  esac
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=()
for t in "${targets[@]}"; do
  corpus="$build/fuzz-corpus/$t"
  artifacts="$build/fuzz-findings/$t"
  log="$build/fuzz-logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  if [ "$t" = store_sealed ]; then
    # The first byte chooses a raw file (even) or content this machine seals (odd).
    { printf '\0'; cat $fx/store/credentials.enc; } >"$corpus/seed-raw-credentials"
    { printf '\1'; cat $fx/store/credentials.json; } >"$corpus/seed-sealed-credentials"
    printf '\1[{"name":"home","rawYaml":"type: ss\\nserver: a\\nport: 1","relay":"HK"}]' >"$corpus/seed-sealed-landing"
  else
    for f in $(seed_files "$t"); do cp "$f" "$corpus/seed-$(basename "$f")"; done
  fi
  echo "== fuzz $t: $secs s =="
  rc=0
  # shellcheck disable=SC2046
  "$build/tests/fuzz/fuzz_$t" -max_total_time="$secs" -timeout=2 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" $(dict_for "$t") "$corpus" >"$log" 2>&1 || rc=$?
  grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$log" | tr '\n' ' ' || true
  echo
  found=$(find "$artifacts" -type f -newer "$corpus" 2>/dev/null || true)
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    failed+=("$t")
    echo "fuzz: $t FAILED (exit $rc); log: $log" >&2
    grep -E 'ERROR|fuzz invariant|SUMMARY|runtime error|Test unit written' -A3 "$log" | head -40 >&2 || true
    for f in $found; do
      echo "fuzz: reproducer $f ($(wc -c <"$f") bytes), first 1024 bytes:" >&2
      head -c 1024 "$f" | od -A x -t x1z -v >&2
    done
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: findings in: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, $secs s each, no findings"
