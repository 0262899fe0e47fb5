#!/usr/bin/env bash
# Whole-album run time and memory of tonvale-cli against the FFmpeg floor.
#
#   bench/album_bench.sh [--quick] [--album 44|96|both] [--repeat N] [--workers N]
#                        [--dir DIR] [--cli PATH]
#
# For each album (made by make_album.sh on first use):
#   1. the floor: (analysis + iterations) passes of
#      "ffmpeg -i FILE -af ebur128=peak=true:framelog=verbose -f null -"
#      (the summary only, no line a frame) over every file, each pass with as
#      many files at once as the run had workers;
#   2. tonvale-cli --no-trim --no-alac --no-cd --no-log;
#   3. tonvale-cli with every option on;
#   4. the FFmpeg and soxr work that 3 holds, stage by stage at the run's
#      worker counts: the quick measurement that plans the trimming, the
#      passes of 1, and the copies (an ALAC encode of every file, and, for an
#      album not in CD format, a soxr resampling to 44.1 kHz measured with
#      ebur128) in one pool of the run's workers (ALAC alone: at most 4);
# and prints wall and CPU times, peak resident memory (of tonvale-cli, and of
# it and its FFmpeg children together, in all and per worker; target <= 100
# MiB per worker), the ratios of 2 to 1 (wall and CPU; target
# <= 1.05) and of 3 to 4 (target <= 1.15).
# --workers N gives the runs --workers N (default: the run's own count).
#
# Albums: "44" = 12 x 240 s, 44.1 kHz/16 bit; "96" = 6 x 300 s, 96 kHz/24 bit.
# --quick makes them 4 x 30 s (a different folder), for a try in a minute.
# --repeat N runs the floor, the run without options and the run with every
# option N times, alternately, and keeps the shortest time of each: shared
# machines have noisy minutes.
# DIR defaults to /tmp/tonvale-bench. The runs' outputs are removed after each run.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
quick=0
repeat=1
which_album=both
base=/tmp/tonvale-bench
cli=""
worker_option=()

while [[ $# -gt 0 ]]; do
  case "$1" in
    --quick) quick=1; shift ;;
    --repeat) repeat="$2"; shift 2 ;;
    --album) which_album="$2"; shift 2 ;;
    --dir) base="$2"; shift 2 ;;
    --cli) cli="$2"; shift 2 ;;
    --workers) worker_option=(--workers "$2"); shift 2 ;;
    -h|--help) sed -n '2,29p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "album_bench.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

if [[ ! -x /usr/bin/time ]]; then
  echo "album_bench.sh: needs GNU time for peak memory: apt-get install time" >&2
  exit 1
fi
command -v ffmpeg >/dev/null || { echo "album_bench.sh: ffmpeg is not installed" >&2; exit 1; }
if [[ -z "$cli" ]]; then
  for candidate in "$root/build-bench/cli/tonvale-cli" "$root/build/cli/tonvale-cli"; do
    [[ -x "$candidate" ]] && { cli="$candidate"; break; }
  done
fi
[[ -n "$cli" && -x "$cli" ]] || {
  echo "album_bench.sh: no tonvale-cli; build first:" >&2
  echo "  cmake -S $root -B $root/build-bench -DCMAKE_BUILD_TYPE=RelWithDebInfo && cmake --build $root/build-bench -j2" >&2
  exit 1
}
case "$base" in
  "$root"|"$root"/*) echo "album_bench.sh: keep the albums out of the repository" >&2; exit 2 ;;
esac

cores=$(nproc)
report=()
album_files=()

now() { date +%s.%N; }

# Runs a command under GNU time (report in $1, the command's output in $2)
# and prints its wall time in seconds. Written pages of an earlier run are
# flushed first, so that their write-back does not fall into this run's time,
# and the album is read once, so that every run starts with it in the page
# cache (a kernel that reclaims cold pages may have dropped it).
timed() {
  local report="$1" log="$2"
  shift 2
  sync
  cat "${album_files[@]}" >/dev/null
  local t0 t1 status=0 sampler
  tree_sampler "$report.tree" &
  sampler=$!
  t0=$(now)
  /usr/bin/time -v -o "$report" "$@" >"$log" 2>&1 || status=$?
  t1=$(now)
  kill "$sampler" 2>/dev/null
  wait "$sampler" 2>/dev/null || true
  echo "$t1 - $t0" | bc -l
  return $status
}

# The resident memory of every tonvale-cli and FFmpeg process together,
# every 0.1 s: the largest sum so far (KiB) stays in $1. GNU time gives only
# the largest single process.
tree_sampler() {
  local out="$1" peak=0 sum
  echo 0 >"$out"
  while true; do
    sum=$(ps -C tonvale-cli,ffmpeg -o rss= | awk '{ s += $1 } END { print s + 0 }')
    if ((sum > peak)); then
      peak=$sum
      echo "$peak" >"$out"
    fi
    sleep 0.1
  done
}
tree_kib() { cat "$1.tree"; }

# Peak resident set size in KiB, and CPU seconds (user + system, children
# included), from a GNU time -v report.
peak_kib() { awk -F': ' '/Maximum resident set size/ { print $2 }' "$1"; }
cpu_s() { awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.2f", s }' "$1"; }

# Stage times of a run whose lines carry their time since the start: from the
# first line of each stage to the first line of the next.
stage_times() {
  awk '
    function mark(name) { if (!(name in at)) { at[name] = $1; order[++n] = name } }
    NR == 1 { mark("start, options, FFmpeg check") }
    /【STEP 1】/ { mark("silence trimming") }
    /^ *[0-9.]+ Analyzing audio files/ { mark("analysis") }
    /<<< Iteration 1 >>>/ { mark("gain iterations") }
    /^ *[0-9.]+ Saving files/ { mark("saving unified files") }
    /^ *[0-9.]+ Audio Quality Enhancement|【Processing Report】/ { mark("report, trimmed folder removed") }
    /【STEP 3】/ { mark("ALAC pass") }
    /Converting to CD format/ { mark("CD pass") }
    /=== All processing completed ===/ { mark("log file, end") }
    { last = $1 }
    END {
      for (i = 1; i <= n; i++) {
        end = (i < n) ? at[order[i + 1]] : last
        printf "    %-32s %7.2f\n", order[i], end - at[order[i]]
      }
    }' "$1"
}

remove_outputs() {
  rm -rf "$1/output_unified" "$1/trimmed"
}

bench_album() {
  local label="$1" rate="$2" bits="$3" tracks="$4" seconds="$5"
  local dir="$base/$label"
  if [[ $quick -eq 1 ]]; then
    tracks=4
    seconds=30
    dir="$base/${label}-quick"
  fi
  local existing=()
  [[ -d "$dir" ]] && mapfile -t existing < <(find "$dir" -maxdepth 1 -name '*.wav')
  if [[ ${#existing[@]} -ne "$tracks" ]]; then
    rm -rf "$dir"
    "$here/make_album.sh" --rate "$rate" --bits "$bits" --tracks "$tracks" --seconds "$seconds" "$dir"
  fi
  remove_outputs "$dir"
  local files=("$dir"/*.wav)
  album_files=("${files[@]}")
  local work
  work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-bench-run.XXXXXX")

  echo
  echo "== $label: ${#files[@]} tracks x ${seconds} s, $rate Hz / $bits bit, $cores cores =="

  # 2. The run without options, which tells the worker count and the number
  # of passes, and 1. the floor right after it: each round sees the machine
  # in about the same state.
  local plain_s="" floor_s="" plain_cpu="" floor_cpu="" plain_kib=0 floor_kib=0 plain_tree_kib=0
  local workers="" iterations="" passes=0 round elapsed ratios=() cpu_ratios=()
  for ((round = 1; round <= repeat; round++)); do
    local round_plain round_floor
    round_plain=$(timed "$work/plain.time" "$work/plain.log" "$cli" "${worker_option[@]}" --no-trim --no-alac --no-cd --no-log "$dir") || {
      echo "tonvale-cli failed; its output:" >&2
      cat "$work/plain.log" >&2
      exit 1
    }
    remove_outputs "$dir"
    workers=$(sed -n 's/^MEMORY SAFE: Using \([0-9]*\) threads.*/\1/p' "$work/plain.log" | head -1)
    iterations=$(sed -n 's/.*Converged in iteration \([0-9]*\)!.*/\1/p' "$work/plain.log" | head -1)
    [[ -n "$workers" && -n "$iterations" ]] || { echo "no worker count or convergence in the run's output" >&2; exit 1; }
    passes=$((1 + iterations))

    round_floor=$(timed "$work/floor.time" /dev/null bash -c '
      passes=$1; workers=$2; shift 2
      for ((p = 0; p < passes; p++)); do
        printf "%s\0" "$@" |
          xargs -0 -P "$workers" -I{} ffmpeg -nostdin -i {} -af ebur128=peak=true:framelog=verbose -f null -
      done' floor "$passes" "$workers" "${files[@]}")

    ratios+=("$(echo "$round_plain / $round_floor" | bc -l)")
    cpu_ratios+=("$(echo "$(cpu_s "$work/plain.time") / $(cpu_s "$work/floor.time")" | bc -l)")
    printf '  round %d: floor %6.2f s (CPU %6.2f s), no options %6.2f s (CPU %6.2f s), ratio %.3f (CPU %.3f)\n' "$round" \
      "$round_floor" "$(cpu_s "$work/floor.time")" "$round_plain" "$(cpu_s "$work/plain.time")" "${ratios[-1]}" \
      "${cpu_ratios[-1]}"
    if [[ -z "$plain_s" ]] || (($(echo "$round_plain < $plain_s" | bc) == 1)); then
      plain_s=$round_plain
      plain_cpu=$(cpu_s "$work/plain.time")
    fi
    if [[ -z "$floor_s" ]] || (($(echo "$round_floor < $floor_s" | bc) == 1)); then
      floor_s=$round_floor
      floor_cpu=$(cpu_s "$work/floor.time")
    fi
    # Memory: the largest of the rounds.
    (($(peak_kib "$work/plain.time") > plain_kib)) && plain_kib=$(peak_kib "$work/plain.time")
    (($(tree_kib "$work/plain.time") > plain_tree_kib)) && plain_tree_kib=$(tree_kib "$work/plain.time")
    (($(peak_kib "$work/floor.time") > floor_kib)) && floor_kib=$(peak_kib "$work/floor.time")
  done

  # 3. Every option on, each line time-stamped for the stage times below,
  # and 4. the work it holds right after it.
  local full_s="" full_kib=0 full_tree_kib=0 full_cpu="" full_floor_s="" full_ratios=()
  local alac_workers=$(( workers < 4 ? workers : 4 ))
  local cd_needed=0
  [[ $rate != 44100 || $bits != 16 ]] && cd_needed=1
  for ((round = 1; round <= repeat; round++)); do
    local round_full round_work
    round_full=$(timed "$work/full.time" "$work/full.round.log" bash -c \
      '"$0" "${@}" 2>&1 | perl -MTime::HiRes=time -ne '"'"'BEGIN { $| = 1; $t0 = time } printf "%8.3f %s", time - $t0, $_'"'"'' \
      "$cli" "${worker_option[@]}" "$dir") || {
      echo "tonvale-cli (all options) failed; its output:" >&2
      cat "$work/full.round.log" >&2
      exit 1
    }
    remove_outputs "$dir"
    round_work=$(timed "$work/work.time" /dev/null bash -c '
      passes=$1; workers=$2; alac_workers=$3; cd_needed=$4; shift 4
      printf "%s\0" "$@" | xargs -0 -P "$workers" -I{} ffmpeg -nostdin -i {} -af ebur128=peak=sample:framelog=verbose -f null -
      for ((p = 0; p < passes; p++)); do
        printf "%s\0" "$@" | xargs -0 -P "$workers" -I{} ffmpeg -nostdin -i {} -af ebur128=peak=true:framelog=verbose -f null -
      done
      if [[ $cd_needed == 1 ]]; then
        for f in "$@"; do
          printf "alac\0%s\0" "$f"
          printf "cd\0%s\0" "$f"
        done | xargs -0 -n 2 -P "$workers" sh -c '"'"'
          if [ "$0" = alac ]; then exec ffmpeg -nostdin -i "$1" -c:a alac -f null -; fi
          exec ffmpeg -nostdin -i "$1" -af aresample=44100:resampler=soxr:precision=20,ebur128=peak=true:framelog=verbose -f null -'"'"'
      else
        printf "%s\0" "$@" | xargs -0 -P "$alac_workers" -I{} ffmpeg -nostdin -i {} -c:a alac -f null -
      fi' work "$passes" "$workers" "$alac_workers" "$cd_needed" "${files[@]}")
    full_ratios+=("$(echo "$round_full / $round_work" | bc -l)")
    printf '  round %d: every option %6.2f s (CPU %6.2f s), the work it holds %6.2f s (CPU %6.2f s), ratio %.3f\n' \
      "$round" "$round_full" "$(cpu_s "$work/full.time")" "$round_work" "$(cpu_s "$work/work.time")" "${full_ratios[-1]}"
    if [[ -z "$full_s" ]] || (($(echo "$round_full < $full_s" | bc) == 1)); then
      full_s=$round_full
      full_cpu=$(cpu_s "$work/full.time")
      cp "$work/full.round.log" "$work/full.log"
    fi
    if [[ -z "$full_floor_s" ]] || (($(echo "$round_work < $full_floor_s" | bc) == 1)); then
      full_floor_s=$round_work
    fi
    (($(peak_kib "$work/full.time") > full_kib)) && full_kib=$(peak_kib "$work/full.time")
    (($(tree_kib "$work/full.time") > full_tree_kib)) && full_tree_kib=$(tree_kib "$work/full.time")
  done

  local ratio median
  ratio=$(echo "$plain_s / $floor_s" | bc -l)
  median=$(printf '%s\n' "${ratios[@]}" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')

  printf '  workers %s, converged in iteration %s: %s FFmpeg passes in the floor\n' "$workers" "$iterations" "$passes"
  printf '  %-34s %9s %9s %10s\n' "" "wall s" "CPU s" "peak MiB"
  printf '  %-34s %9.2f %9.2f %10.1f\n' "1. floor (ffmpeg ebur128 passes)" "$floor_s" "$floor_cpu" "$(echo "$floor_kib / 1024" | bc -l)"
  printf '  %-34s %9.2f %9.2f %10.1f\n' "2. tonvale-cli, no options" "$plain_s" "$plain_cpu" "$(echo "$plain_kib / 1024" | bc -l)"
  printf '  %-34s %9.2f %9.2f %10.1f\n' "3. tonvale-cli, every option" "$full_s" "$full_cpu" "$(echo "$full_kib / 1024" | bc -l)"
  printf '  ratio 2/1: %.3f from the best times (median of the rounds %.3f; target <= 1.05)\n' "$ratio" "$median"
  printf '  CPU ratio 2/1: %.3f from the best rounds (rounds: %s; target <= 1.05)\n' \
    "$(echo "$plain_cpu / $floor_cpu" | bc -l)" "$(printf '%.3f ' "${cpu_ratios[@]}")"
  printf '  every option: %.2f s against %.2f s of the FFmpeg and soxr work it holds (best of %d), ratio %.3f (target <= 1.15; rounds: %s)\n' \
    "$full_s" "$full_floor_s" "$repeat" "$(echo "$full_s / $full_floor_s" | bc -l)" "$(printf '%.3f ' "${full_ratios[@]}")"
  printf '  memory of tonvale-cli and its FFmpeg children together, at most: %.1f MiB without options, %.1f MiB with every option\n' \
    "$(echo "$plain_tree_kib / 1024" | bc -l)" "$(echo "$full_tree_kib / 1024" | bc -l)"
  printf '  memory per worker: %.1f MiB without options, %.1f MiB with every option (target <= 100)\n' \
    "$(echo "$plain_tree_kib / 1024 / $workers" | bc -l)" "$(echo "$full_tree_kib / 1024 / $workers" | bc -l)"
  echo "  every option on, stage by stage (wall s):"
  stage_times "$work/full.log"
  report+=("$(printf '%s, %s workers: ratio %.3f (median %.3f), CPU ratio %.3f, floor %.2f s, plain %.2f s, all options %.2f s (its work %.2f s, ratio %.3f), tonvale-cli peak %.0f / %.0f MiB, with its children %.1f / %.1f MiB per worker' \
    "$label" "$workers" "$ratio" "$median" "$(echo "$plain_cpu / $floor_cpu" | bc -l)" "$floor_s" "$plain_s" "$full_s" "$full_floor_s" \
    "$(echo "$full_s / $full_floor_s" | bc -l)" "$(echo "$plain_kib / 1024" | bc -l)" "$(echo "$full_kib / 1024" | bc -l)" \
    "$(echo "$plain_tree_kib / 1024 / $workers" | bc -l)" "$(echo "$full_tree_kib / 1024 / $workers" | bc -l)")")
  echo "  logs and time reports: $work"
}

case "$which_album" in
  44) bench_album album44 44100 16 12 240 ;;
  96) bench_album album96 96000 24 6 300 ;;
  both)
    bench_album album44 44100 16 12 240
    bench_album album96 96000 24 6 300
    ;;
  *) echo "album_bench.sh: --album takes 44, 96 or both" >&2; exit 2 ;;
esac

echo
echo "Summary ($cores cores):"
for line in "${report[@]}"; do echo "  $line"; done
