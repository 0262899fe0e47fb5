#!/usr/bin/env bash
# A library run against separate runs of the same albums, and its rerun.
#
#   bench/library_bench.sh [--quick] [--album-jobs N] [--dir DIR] [--cli PATH]
#   bench/library_bench.sh --shards N [--workers W] [--repeat R] [--quick] [--dir DIR] [--cli PATH]
#
# Generates (once, in DIR, default /tmp/tonvale-library-bench) a library of
# 20 albums of 4 to 10 tracks of 30 to 120 s, at 44.1, 48 and 96 kHz, 16 and
# 24 bit; album 5 is a set of two discs (CD1, CD2), album 9 is of FLAC files.
# --quick makes the tracks 5 to 15 s long (another folder), for a try in a
# few minutes. Then, with every option on:
#   1. one tonvale-cli run for each album (a disc set given as its two disc
#      folders), one after another, their wall times summed;
#   2. tonvale-cli --library over the same albums (with --album-jobs N when
#      given), after the outputs of 1 are removed: wall time and peak
#      resident memory (/usr/bin/time);
#   3. the same library run again, every album up to date: wall time, and
#      the child processes it started (FFmpeg and FFprobe are found through
#      counting stand-ins first on the PATH; target: none).
# Prints the times and the ratio of 2 to 1.
#
# With --shards N instead: N runs of --library --shard K/N side by side on
# this machine, each with W/N workers, against one library run with their
# total (W defaults to the program's own count: half the processors, at
# least 4), R rounds alternately (default 3), every option on; prints the wall
# times, the ratio of the shards to the one run (target <= 1.05) and the
# albums each shard took.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
quick=0
base=/tmp/tonvale-library-bench
cli=""
jobs=()
shards=0
workers=0
repeat=3
while [[ $# -gt 0 ]]; do
  case "$1" in
    --shards) shards="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --repeat) repeat="$2"; shift 2 ;;
    --quick) quick=1; shift ;;
    --dir) base="$2"; shift 2 ;;
    --album-jobs) jobs=(--album-jobs "$2"); shift 2 ;;
    --cli) cli="$2"; shift 2 ;;
    -h|--help) sed -n '2,27p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "library_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
cli=${cli:-$root/build/cli/tonvale-cli}
[[ -x "$cli" ]] || { echo "library_bench.sh: no tonvale-cli at $cli (run make first)" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "library_bench.sh: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

library=$base/$([[ $quick == 1 ]] && echo quick || echo full)
rates=(44100 48000 96000)
codecs=(pcm_s16le pcm_s24le)

make_track() {  # path seconds rate codec level frequency
  ffmpeg -v error -nostdin -f lavfi -i "anoisesrc=d=$2:c=pink:r=$3:a=0.2" \
    -f lavfi -i "sine=frequency=$6:sample_rate=$3:duration=$2" \
    -filter_complex "[0][1]amix=inputs=2,volume=$5dB,aformat=channel_layouts=stereo" -c:a "$4" -y "$1"
}

if [[ ! -f $library/.complete ]]; then
  rm -rf "$library"
  echo "Generating the library in $library ..."
  RANDOM=7
  for a in $(seq 1 20); do
    album="$library/Artist $(( (a - 1) / 4 + 1 ))/Album $a"
    tracks=$(( 4 + RANDOM % 7 ))
    rate=${rates[$(( a % 3 ))]}
    codec=${codecs[$(( a % 2 ))]}
    for t in $(seq 1 "$tracks"); do
      if [[ $quick == 1 ]]; then seconds=$(( 5 + RANDOM % 11 )); else seconds=$(( 30 + RANDOM % 91 )); fi
      folder=$album
      [[ $a == 5 ]] && folder=$album/CD$(( t <= tracks / 2 ? 1 : 2 ))
      mkdir -p "$folder"
      name=$(printf '%02d Track %d' "$t" "$t")
      if [[ $a == 9 ]]; then
        make_track "$folder/$name.wav" "$seconds" "$rate" "$codec" "-$(( 3 + RANDOM % 15 ))" "$(( 200 + RANDOM % 800 ))"
        ffmpeg -v error -nostdin -i "$folder/$name.wav" -y "$folder/$name.flac" && rm "$folder/$name.wav"
      else
        make_track "$folder/$name.wav" "$seconds" "$rate" "$codec" "-$(( 3 + RANDOM % 15 ))" "$(( 200 + RANDOM % 800 ))"
      fi
    done
  done
  touch "$library/.complete"
fi

clean_outputs() { find "$library" -name output_unified -type d -prune -exec rm -rf {} +; }
now() { date +%s.%N; }

if ((shards > 0)); then
  cores=$(nproc)
  ((workers > 0)) || workers=$(( cores / 2 > 4 ? cores / 2 : 4 ))
  ((workers <= cores)) || workers=$cores
  per_shard=$(( workers / shards > 0 ? workers / shards : 1 ))
  workers=$(( per_shard * shards ))  # the same total on both sides
  echo "== $shards shards of $per_shard workers against one library run of $workers workers, $cores cores =="
  best_one="" best_shards="" ratios=()
  for ((round = 1; round <= repeat; round++)); do
    clean_outputs
    start=$(now)
    "$cli" --library "$library" --workers "$workers" > "$base/one.txt"
    one=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
    clean_outputs
    start=$(now)
    pids=()
    for k in $(seq 1 "$shards"); do
      "$cli" --library "$library" --workers "$per_shard" --shard "$k/$shards" > "$base/shard$k.txt" &
      pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid" || echo "  (a shard ended with exit $?)"; done
    sharded=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
    ratios+=("$(awk -v s="$sharded" -v o="$one" 'BEGIN { print s / o }')")
    printf '  round %d: one run %6.1f s, %d shards %6.1f s, ratio %.3f\n' "$round" "$one" "$shards" "$sharded" "${ratios[-1]}"
    [[ -z $best_one ]] || awk -v a="$one" -v b="$best_one" 'BEGIN { exit !(a < b) }' && best_one=$one
    [[ -z $best_shards ]] || awk -v a="$sharded" -v b="$best_shards" 'BEGIN { exit !(a < b) }' && best_shards=$sharded
  done
  # How evenly the hash split the work (samples to measure) between the
  # shards: the largest shard's share bounds the shards' wall time from below.
  samples_of_album() {
    find "$library/$1" -path '*/output_unified' -prune -o -type f \( -name '*.wav' -o -name '*.flac' \) -print0 |
      xargs -0 -n 1 ffprobe -v error -select_streams a:0 -show_entries stream=sample_rate,duration -of csv=p=0 |
      awk -F, '{ s += $1 * $2 } END { printf "%.0f", s }'
  }
  total=0 largest=0
  for k in $(seq 1 "$shards"); do
    share=0
    while IFS= read -r name; do
      share=$(( share + $(samples_of_album "$name") ))
    done < <(sed -n 's/^\[[0-9]*\/[0-9]*\] \(.*\) ([0-9]* tracks\{0,1\}): .*/\1/p' "$base/shard$k.txt" | sort -u)
    total=$(( total + share ))
    (( share > largest )) && largest=$share
    printf '  %s\n' "$(tail -1 "$base/shard$k.txt")"
  done
  even=$(awk -v l="$largest" -v t="$total" -v n="$shards" 'BEGIN { print l / (t / n) }')
  printf '  the largest shard holds %.1f %% of the samples (an even split: %.1f %%)\n' \
    "$(awk -v l="$largest" -v t="$total" 'BEGIN { print 100 * l / t }')" "$(awk -v n="$shards" 'BEGIN { print 100 / n }')"
  printf '  shards / one run: %.3f from the best times, median of the rounds %.3f (target <= 1.05)\n' \
    "$(awk -v s="$best_shards" -v o="$best_one" 'BEGIN { print s / o }')" \
    "$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')"
  printf '  shards / (one run x the largest share against an even one): %.3f (1.0: the split alone costs)\n' \
    "$(awk -v s="$best_shards" -v o="$best_one" -v e="$even" 'BEGIN { print s / (o * e) }')"
  clean_outputs
  exit 0
fi

clean_outputs
echo "1. Separate runs, one album after another ..."
separate=0
while IFS= read -r album; do
  if [[ -d $album/CD1 ]]; then set -- "$album/CD1" "$album/CD2"; else set -- "$album"; fi
  start=$(now)
  "$cli" "$@" > /dev/null || echo "  (exit $? for $album)"
  separate=$(awk -v s="$separate" -v a="$start" -v b="$(now)" 'BEGIN { print s + b - a }')
done < <(find "$library" -mindepth 2 -maxdepth 2 -type d -name 'Album *' | sort -V)

clean_outputs
echo "2. One library run ..."
start=$(now)
/usr/bin/time -f '%M' -o "$base/time.txt" "$cli" --library "$library" "${jobs[@]}" > "$base/library.txt"
library_time=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
peak_kib=$(tail -1 "$base/time.txt")

echo "3. The library run again, every album up to date ..."
tools=$base/counting-tools
mkdir -p "$tools"
rm -f "$tools/children"
for tool in ffmpeg ffprobe; do
  printf '#!/bin/sh\necho %s >> "%s/children"\nexec "%s" "$@"\n' "$tool" "$tools" "$(command -v "$tool")" > "$tools/$tool"
  chmod +x "$tools/$tool"
done
start=$(now)
PATH="$tools:$PATH" "$cli" --library "$library" > "$base/rerun.txt"
rerun_time=$(awk -v a="$start" -v b="$(now)" 'BEGIN { print b - a }')
children=$( [[ -f $tools/children ]] && wc -l < "$tools/children" || echo 0)

tail -1 "$base/library.txt"
printf 'Separate runs, summed:  %8.1f s\n' "$separate"
printf 'Library run:            %8.1f s  (%.2f of the separate runs; peak memory %d MiB)\n' \
  "$library_time" "$(awk -v l="$library_time" -v s="$separate" 'BEGIN { print l / s }')" "$(( peak_kib / 1024 ))"
printf 'Rerun, all up to date:  %8.2f s  (%s albums up to date; %s child processes; targets <= 0.3 s, none)\n' \
  "$rerun_time" "$(grep -c 'up to date$' "$base/rerun.txt")" "$children"
