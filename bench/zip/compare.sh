#!/usr/bin/env bash
# Compares archive_bench with 7-Zip (ZIP, AES-256, level 5) and tar | pigz -5
# on the two benchmark datasets, with the files in the page cache.
#
#   bench/zip/compare.sh BUILD_DIR [WORK_DIR]
#
# BUILD_DIR holds a release build with the archive_bench target; WORK_DIR
# (default /tmp/velk-zip-bench) receives the datasets and the archives.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?usage: compare.sh BUILD_DIR [WORK_DIR]}
work=${2:-/tmp/velk-zip-bench}
bench=$build/bench/zip/archive_bench
gen=${GEN_DATASETS:-$repo/../shared/bench/gen_datasets.py}
sevenzip=$(command -v 7z || command -v 7zz)

[ -x "$bench" ] || { echo "no $bench: build the archive_bench target first" >&2; exit 1; }
mkdir -p "$work/data" "$work/out"
for set in large small; do
  [ -d "$work/data/$set" ] || { echo "generating $set dataset..." >&2; python3 "$gen" "$work/data" "$set"; }
done

# Runs a command under GNU time; prints "wall cpu peak_kib".
measure() {
  local t=$work/out/time.txt
  /usr/bin/time -f "%e %U %S %M" -o "$t" "$@" >"$work/out/stdout.txt" 2>"$work/out/stderr.txt" || {
    cat "$work/out/stderr.txt" >&2
    return 1
  }
  awk '{ printf "%s %.2f %s\n", $1, $2 + $3, $4 }' "$t"
}

printf '%-6s %-8s %9s %9s %9s %14s\n' dataset tool wall_s cpu_s peak_MiB output_bytes
results=()
for set in large small; do
  src=$work/data/$set
  # Warm the page cache so every tool reads from memory.
  find "$src" -type f -print0 | xargs -0 cat >/dev/null

  read -r w c m < <(measure "$bench" "$src" --keep)
  arch=$(sed -n 's/^archive: //p' "$work/out/stdout.txt")
  pass=$(sed -n 's/^password: //p' "$work/out/stdout.txt")
  ours_size=$(stat -c %s "$arch")
  # The archive must open with its password.
  "$sevenzip" t -p"$pass" "$arch" >/dev/null || { echo "7-Zip cannot test our archive" >&2; exit 1; }
  rm -f "$arch"
  ours=("$w" "$c" "$m" "$ours_size")

  rm -f "$work/out/7z.zip"
  read -r w c m < <(cd "$src" && measure "$sevenzip" a -tzip -mem=AES256 -mx=5 -pBenchPassword1234567890abcdefgh \
    "$work/out/7z.zip" .)
  seven=("$w" "$c" "$m" "$(stat -c %s "$work/out/7z.zip")")

  read -r w c m < <(measure bash -c "tar -cf - -C '$src' . | pigz -5 -p 2 > '$work/out/pigz.tgz'")
  pigz=("$w" "$c" "$m" "$(stat -c %s "$work/out/pigz.tgz")")
  rm -f "$work/out/7z.zip" "$work/out/pigz.tgz"

  for tool in ours seven pigz; do
    declare -n row=$tool
    printf '%-6s %-8s %9s %9s %9.1f %14s\n' "$set" "$tool" "${row[0]}" "${row[1]}" "$(echo "${row[2]} / 1024" | bc -l)" \
      "${row[3]}"
  done
  results+=("$set ${ours[*]} ${seven[*]} ${pigz[*]}")
done

echo
echo "ratios of archive_bench to each peer (wall, cpu, peak memory, size):"
for r in "${results[@]}"; do
  read -r set ow oc om os sw sc sm ss pw pc pm ps <<<"$r"
  awk -v s="$set" -v ow="$ow" -v oc="$oc" -v om="$om" -v os="$os" -v sw="$sw" -v sc="$sc" -v sm="$sm" -v ss="$ss" \
    -v pw="$pw" -v pc="$pc" -v pm="$pm" -v ps="$ps" 'BEGIN {
      printf "%-6s vs 7-Zip: wall %.2fx  cpu %.2fx  mem %.2fx  size %.4fx\n", s, ow/sw, oc/sc, om/sm, os/ss
      printf "%-6s vs pigz:  wall %.2fx  cpu %.2fx  mem %.2fx  size %.4fx\n", s, ow/pw, oc/pc, om/pm, os/ps
    }'
done
