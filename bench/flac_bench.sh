#!/usr/bin/env bash
# What FLAC unified files cost against WAV ones: the same run of the
# 44.1 kHz album (made by make_album.sh on first use, as album_bench.sh
# makes it) with --output-format wav and with --output-format flac, in
# alternating rounds, and the size of what each writes.
#
#   bench/flac_bench.sh [--quick] [--repeat N] [--workers N] [--dir DIR] [--cli PATH]
#                       [-- EXTRA OPTIONS]
#
# The runs are tonvale-cli --no-trim --no-alac --no-cd --no-log (the unified
# files alone) plus EXTRA OPTIONS. Prints each round's wall and CPU times and
# ratio, the ratio of the best times and the median of the rounds' ratios
# (target <= 1.10), and the unified files' total size in each format.
# --quick: 4 x 30 s tracks. DIR defaults to /tmp/tonvale-bench.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
quick=0
repeat=3
base=/tmp/tonvale-bench
cli=""
extra=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --repeat) repeat="$2"; shift 2 ;;
    --workers) extra+=(--workers "$2"); shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --cli) cli="$2"; shift 2 ;;
    --) shift; extra+=("$@"); break ;;
    -h|--help) sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "flac_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

[[ -x /usr/bin/time ]] || { echo "flac_bench.sh: needs GNU time: apt-get install time" >&2; exit 1; }
if [[ -z "$cli" ]]; then
  for candidate in "$root/build-bench/cli/tonvale-cli" "$root/build/cli/tonvale-cli"; do
    [[ -x "$candidate" ]] && { cli="$candidate"; break; }
  done
fi
[[ -n "$cli" && -x "$cli" ]] || { echo "flac_bench.sh: no tonvale-cli; build first" >&2; exit 1; }
case "$base" in
  "$root"|"$root"/*) echo "flac_bench.sh: keep the albums out of the repository" >&2; exit 2 ;;
esac

tracks=12 seconds=240 dir="$base/album44"
if [[ $quick -eq 1 ]]; then
  tracks=4 seconds=30 dir="$base/album44-quick"
fi
existing=()
[[ -d "$dir" ]] && mapfile -t existing < <(find "$dir" -maxdepth 1 -name '*.wav')
if [[ ${#existing[@]} -ne "$tracks" ]]; then
  rm -rf "$dir"
  "$here/make_album.sh" --rate 44100 --bits 16 --tracks "$tracks" --seconds "$seconds" "$dir"
fi
rm -rf "$dir/output_unified" "$dir/trimmed"
work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-flac-bench.XXXXXX")

now() { date +%s.%N; }
cpu_s() { awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$1"; }

# One run in format $1: prints "wall cpu bytes", and leaves no output behind.
run_format() {
  local format="$1" t0 t1
  sync
  cat "$dir"/*.wav >/dev/null
  t0=$(now)
  /usr/bin/time -v -o "$work/$format.time" "$cli" --no-trim --no-alac --no-cd --no-log "${extra[@]}" \
    --output-format "$format" "$dir" >"$work/$format.log" 2>&1 || {
    echo "tonvale-cli failed; its output:" >&2
    cat "$work/$format.log" >&2
    exit 1
  }
  t1=$(now)
  local bytes
  bytes=$(du -cb "$dir"/output_unified/*_unified.* | tail -1 | cut -f1)
  rm -rf "$dir/output_unified"
  echo "$(echo "$t1 - $t0" | bc -l) $(cpu_s "$work/$format.time") $bytes"
}

echo "== album44: $tracks tracks x $seconds s, 44100 Hz / 16 bit, $(nproc) cores, options: ${extra[*]:-none} =="
best_wav="" best_flac="" ratios=() cpu_ratios=()
for ((round = 1; round <= repeat; round++)); do
  read -r wav_s wav_cpu wav_bytes < <(run_format wav)
  read -r flac_s flac_cpu flac_bytes < <(run_format flac)
  ratios+=("$(echo "$flac_s / $wav_s" | bc -l)")
  cpu_ratios+=("$(echo "$flac_cpu / $wav_cpu" | bc -l)")
  printf '  round %d: wav %6.2f s (CPU %6.2f s), flac %6.2f s (CPU %6.2f s), ratio %.3f (CPU %.3f)\n' \
    "$round" "$wav_s" "$wav_cpu" "$flac_s" "$flac_cpu" "${ratios[-1]}" "${cpu_ratios[-1]}"
  [[ -z "$best_wav" ]] || (($(echo "$wav_s < $best_wav" | bc) == 1)) && best_wav=$wav_s
  [[ -z "$best_flac" ]] || (($(echo "$flac_s < $best_flac" | bc) == 1)) && best_flac=$flac_s
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
printf '  flac / wav: %.3f from the best times, median of the rounds %.3f, CPU median %.3f (target <= 1.10)\n' \
  "$(echo "$best_flac / $best_wav" | bc -l)" "$(median "${ratios[@]}")" "$(median "${cpu_ratios[@]}")"
printf '  unified files: wav %.1f MiB, flac %.1f MiB (%.1f %% of wav)\n' \
  "$(echo "$wav_bytes / 1048576" | bc -l)" "$(echo "$flac_bytes / 1048576" | bc -l)" "$(echo "100 * $flac_bytes / $wav_bytes" | bc -l)"
echo "  logs and time reports: $work"
