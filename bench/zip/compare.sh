#!/usr/bin/env bash
# Compares archive_bench with 7-Zip (ZIP, AES-256, level 5), tar | pigz -5
# and a first restic backup into a new repository on the benchmark datasets,
# with the files in the page cache, side by side in one run.
#
#   bench/zip/compare.sh BUILD_DIR [WORK_DIR [DATASET...]]
#
# BUILD_DIR holds a release build with the archive_bench target; WORK_DIR
# (default /tmp/velk-zip-bench) receives the datasets and the archives.
# DATASETs: large and small (../shared/bench/gen_datasets.py) and mixed
# (gen_mixed.py here); all three by default. With BEFORE=path/to/archive_bench
# another build (say, of an earlier commit) runs beside ours as "before".
# Every archive of ours must open in 7-Zip with its password, its SHA-256
# must be the one reported, and its Deflate data must stay within 0.1 % of
# zlib level 5 on the same files (size_check.py; SIZE_CHECK=0 skips it).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
build=${1:?usage: compare.sh BUILD_DIR [WORK_DIR [DATASET...]]}
work=${2:-/tmp/velk-zip-bench}
shift $(($# > 1 ? 2 : 1))
sets=("$@")
[ ${#sets[@]} -gt 0 ] || sets=(large small mixed)
bench=$build/bench/zip/archive_bench
before=${BEFORE:-}
gen=${GEN_DATASETS:-$repo/../shared/bench/gen_datasets.py}
sevenzip=$(command -v 7z || command -v 7zz)

[ -x "$bench" ] || { echo "no $bench: build the archive_bench target first" >&2; exit 1; }
mkdir -p "$work/data" "$work/out" "$work/out/tmp"
# Our archives go to a temporary folder of their own, out of reach of
# anything else that tidies the system's.
export TMPDIR=$work/out/tmp
for set in "${sets[@]}"; do
  [ -d "$work/data/$set" ] && continue
  echo "generating $set dataset..." >&2
  if [ "$set" = mixed ]; then python3 "$here/gen_mixed.py" "$work/data"; else python3 "$gen" "$work/data" "$set"; fi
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

# Runs an archive_bench binary on a folder, checks its archive; prints
# "wall cpu peak_kib size".
run_ours() {
  local bin=$1 src=$2 w c m arch pass sum size
  read -r w c m < <(measure "$bin" "$src" --keep)
  arch=$(sed -n 's/^archive: //p' "$work/out/stdout.txt")
  pass=$(sed -n 's/^password: //p' "$work/out/stdout.txt")
  sum=$(sed -n 's/^sha256: //p' "$work/out/stdout.txt")
  size=$(stat -c %s "$arch")
  "$sevenzip" t -p"$pass" "$arch" >/dev/null || { echo "7-Zip cannot test the archive of $bin" >&2; exit 1; }
  if [ -n "$sum" ] && [ "$sum" != "$(sha256sum "$arch" | cut -d' ' -f1)" ]; then
    echo "reported SHA-256 differs from the file's" >&2
    exit 1
  fi
  if [ "${SIZE_CHECK:-1}" != 0 ] && [ "$bin" = "$bench" ]; then
    python3 "$here/size_check.py" "$src" "$arch" >&2 || { echo "larger than zlib level 5 + 0.1 %" >&2; exit 1; }
  fi
  rm -f "$arch"
  echo "$w $c $m $size"
}

printf '%-6s %-8s %9s %9s %9s %14s\n' dataset tool wall_s cpu_s peak_MiB output_bytes
results=()
for set in "${sets[@]}"; do
  src=$work/data/$set
  # Warm the page cache so every tool reads from memory.
  find "$src" -type f -print0 | xargs -0 cat >/dev/null

  tools=(ours)
  row_text=$(run_ours "$bench" "$src")
  read -r -a ours <<<"$row_text"
  if [ -n "$before" ]; then
    tools+=(before)
    row_text=$(run_ours "$before" "$src")
    read -r -a before_row <<<"$row_text"
  fi

  rm -f "$work/out/7z.zip"
  read -r w c m < <(cd "$src" && measure "$sevenzip" a -tzip -mem=AES256 -mx=5 -pBenchPassword1234567890abcdefgh \
    "$work/out/7z.zip" .)
  seven=("$w" "$c" "$m" "$(stat -c %s "$work/out/7z.zip")")

  read -r w c m < <(measure bash -c "tar -cf - -C '$src' . | pigz -5 -p 2 > '$work/out/pigz.tgz'")
  pigz=("$w" "$c" "$m" "$(stat -c %s "$work/out/pigz.tgz")")
  rm -f "$work/out/7z.zip" "$work/out/pigz.tgz"

  # A first backup: a new repository (and cache) each time, as for a folder
  # never backed up before. Its size is that of the repository.
  rm -rf "$work/out/restic-repo" "$work/out/restic-cache"
  export RESTIC_PASSWORD=BenchPassword1234567890 RESTIC_CACHE_DIR=$work/out/restic-cache
  restic init -q -r "$work/out/restic-repo" >/dev/null
  read -r w c m < <(measure restic backup -q -r "$work/out/restic-repo" "$src")
  restic_row=("$w" "$c" "$m" "$(du -sb "$work/out/restic-repo" | cut -f1)")
  rm -rf "$work/out/restic-repo" "$work/out/restic-cache"
  tools+=(seven pigz restic_row)

  for tool in "${tools[@]}"; do
    if [ "$tool" = before ]; then declare -n row=before_row; else declare -n row=$tool; fi
    printf '%-6s %-8s %9s %9s %9.1f %14s\n' "$set" "${tool%_row}" "${row[0]}" "${row[1]}" "$(echo "${row[2]} / 1024" | bc -l)" \
      "${row[3]}"
    unset -n row
  done
  results+=("$set ${ours[*]} ${seven[*]} ${pigz[*]} ${restic_row[*]}")
done

echo
echo "ratios of archive_bench to each peer (wall, cpu, peak memory, size):"
for r in "${results[@]}"; do
  read -r set ow oc om os sw sc sm ss pw pc pm ps rw rc rm rs <<<"$r"
  awk -v s="$set" -v ow="$ow" -v oc="$oc" -v om="$om" -v os="$os" -v sw="$sw" -v sc="$sc" -v sm="$sm" -v ss="$ss" \
    -v pw="$pw" -v pc="$pc" -v pm="$pm" -v ps="$ps" -v rw="$rw" -v rc="$rc" -v rm="$rm" -v rs="$rs" 'BEGIN {
      printf "%-6s vs 7-Zip:  wall %.2fx  cpu %.2fx  mem %.2fx  size %.4fx\n", s, ow/sw, oc/sc, om/sm, os/ss
      printf "%-6s vs pigz:   wall %.2fx  cpu %.2fx  mem %.2fx  size %.4fx\n", s, ow/pw, oc/pc, om/pm, os/ps
      printf "%-6s vs restic: wall %.2fx  cpu %.2fx  mem %.2fx  size %.4fx\n", s, ow/rw, oc/rc, om/rm, os/rs
    }'
done
