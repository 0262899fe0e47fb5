#!/usr/bin/env bash
# Runs two builds of tonvale-cli on the same small albums and compares what
# they print and write: a change made for speed must leave both alone.
#
#   bench/compare_runs.sh OLD_CLI NEW_CLI [DIR]
#
# Albums (made once in DIR, default /tmp/tonvale-compare): 44.1 kHz/16 bit,
# 96 kHz/24 bit (extensible WAV), plain 24-bit WAV, 48 kHz float, mono 16 bit
# and 32-bit integer. Each runs without options and with every option on.
# Printed lines must match apart from the processing time and the log file's
# name, and apart from their order and progress counts, since parallel
# workers finish in any order; files must match byte for byte, except 16-bit audio (unified files,
# CD copies and the ALAC files made from them), whose dither is random: there
# the layout and tags must match and no sample may differ by more than 2 steps.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
[[ $# -ge 2 ]] || { sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//'; exit 2; }
old_cli=$(realpath "$1")
new_cli=$(realpath "$2")
base=${3:-/tmp/tonvale-compare}
case "$base" in
  "$root"|"$root"/*) echo "compare_runs.sh: keep the albums out of the repository" >&2; exit 2 ;;
esac

tools=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-compare-tools.XXXXXX")
trap 'rm -rf "$tools"' EXIT
# shellcheck disable=SC2046
gcc -O2 -o "$tools/wav_compare" "$here/wav_compare.c" $(pkg-config --cflags --libs sndfile)

make_albums() {
  mkdir -p "$base"
  [[ -d "$base/a16" ]] || "$here/make_album.sh" --tracks 3 --seconds 20 "$base/a16"
  [[ -d "$base/a24" ]] || "$here/make_album.sh" --rate 96000 --bits 24 --tracks 3 --seconds 20 "$base/a24"
  [[ -d "$base/f32" ]] || "$here/make_album.sh" --rate 48000 --bits 32f --tracks 2 --seconds 20 "$base/f32"
  [[ -d "$base/m16" ]] || "$here/make_album.sh" --rate 48000 --channels 1 --tracks 2 --seconds 20 "$base/m16"
  if [[ ! -d "$base/i32" ]]; then
    mkdir -p "$base/i32"
    for f in "$base/a24"/*.wav; do
      ffmpeg -nostdin -v error -i "$f" -c:a pcm_s32le "$base/i32/$(basename "$f")"
    done
  fi
  if [[ ! -d "$base/p24" ]]; then
    # FFmpeg writes every 24-bit WAV as WAVE_FORMAT_EXTENSIBLE; this one has
    # the plain PCM header that many other programs write.
    mkdir -p "$base/p24"
    for f in "$base/a24"/*.wav; do
      ffmpeg -nostdin -v error -i "$f" -f s24le - | python3 -c '
import sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(3); w.setframerate(96000)
    w.writeframes(sys.stdin.buffer.read())' "$base/p24/$(basename "$f")"
    done
  fi
}

# Sample format of a WAV file as libsndfile names its subtype, by FFmpeg.
is_16bit() {
  [[ "$(ffprobe -v error -select_streams a:0 -show_entries stream=codec_name -of default=nw=1:nk=1 "$1")" == pcm_s16le ]]
}

# Byte-equal apart from the time stamp that libsndfile puts into the PEAK
# chunk of float files (the 4 bytes after the chunk's version field).
same_but_peak_time() {
  local peak
  peak=$(grep -obUaP 'PEAK' "$1" | head -1 | cut -d: -f1)
  [[ -n "$peak" ]] || return 1
  [[ $(stat -c %s "$1") == $(stat -c %s "$2") ]] || return 1
  { cmp -l "$1" "$2" || true; } | awk -v lo=$((peak + 13)) -v hi=$((peak + 16)) '$1 < lo || $1 > hi { bad = 1 } END { exit bad }'
}

# What a run prints, without what tells the time or the order of finishing.
normalized_lines() {
  sed -E -e 's/^Processing time: .*/Processing time: (time)/' \
         -e 's/([[(])[0-9]+\/([0-9]+[])])/\1#\/\2/' \
         -e 's/LUFS_processing_log_[0-9_]+\.txt/LUFS_processing_log_(time).txt/' "$1" | sort
}

run_cli() {
  local cli="$1" album="$2" mode="$3" out="$4"
  rm -rf "$album/output_unified" "$album/trimmed"
  local args=()
  [[ "$mode" == plain ]] && args=(--no-trim --no-alac --no-cd --no-log)
  local status=0
  "$cli" "${args[@]}" "$album" >"$out.log" 2>&1 || status=$?
  echo "exit status $status" >>"$out.log"
  rm -rf "$out"
  if [[ -d "$album/output_unified" ]]; then mv "$album/output_unified" "$out"; else mkdir -p "$out"; fi
  normalized_lines "$out.log" >"$out.lines"
}

failures=0
fail() { echo "  DIFFERS: $*"; failures=$((failures + 1)); }

compare_trees() {
  local old="$1" new="$2"
  local old_list new_list
  old_list=$(cd "$old" && find . -type f | sed -E 's/LUFS_processing_log_[0-9_]+\.txt/LUFS_processing_log.txt/' | sort)
  new_list=$(cd "$new" && find . -type f | sed -E 's/LUFS_processing_log_[0-9_]+\.txt/LUFS_processing_log.txt/' | sort)
  [[ "$old_list" == "$new_list" ]] || { fail "the output folders hold different files"; diff <(echo "$old_list") <(echo "$new_list") || true; return; }
  local rel a b
  while IFS= read -r rel; do
    if [[ "$rel" == *LUFS_processing_log.txt ]]; then
      a=$(ls "$old"/LUFS_processing_log_*.txt)
      b=$(ls "$new"/LUFS_processing_log_*.txt)
      diff <(normalized_lines "$a") <(normalized_lines "$b") >/dev/null ||
        fail "$rel"
      continue
    fi
    a="$old/$rel"
    b="$new/$rel"
    if cmp -s "$a" "$b" || same_but_peak_time "$a" "$b"; then
      continue
    fi
    case "$rel" in
      *.wav)
        if is_16bit "$a"; then
          # Two dithers differ by up to 2 steps; a CD copy of a 16-bit file
          # carries the dither of its source through the resampler as well.
          local steps=2 source
          source="$new/$(basename "${rel%_cd.wav}").wav"
          [[ "$rel" == ./output_cd44/* && -f "$source" ]] && is_16bit "$source" && steps=8
          "$tools/wav_compare" "$a" "$b" "$steps" >/dev/null || fail "$rel: $("$tools/wav_compare" "$a" "$b" "$steps")"
          # Everything but the samples: the header and the tag chunks.
          cmp -s <(ffprobe -v error -show_entries format_tags:stream=codec_name,channels,sample_rate,duration_ts "$a") \
                 <(ffprobe -v error -show_entries format_tags:stream=codec_name,channels,sample_rate,duration_ts "$b") ||
            fail "$rel: header or tags"
          [[ $(stat -c %s "$a") == $(stat -c %s "$b") ]] || fail "$rel: size"
        else
          fail "$rel (not 16-bit, must match byte for byte)"
        fi
        ;;
      *.m4a)
        local unified="$new/$(basename "${rel%.m4a}")_unified.wav"
        if [[ -f "$unified" ]] && is_16bit "$unified"; then
          cmp -s <(ffprobe -v error -show_entries format_tags:stream=codec_name,channels,sample_rate,duration_ts "$a") \
                 <(ffprobe -v error -show_entries format_tags:stream=codec_name,channels,sample_rate,duration_ts "$b") ||
            fail "$rel: stream or tags"
        else
          fail "$rel (made from a file that is not 16-bit, must match byte for byte)"
        fi
        ;;
      *) fail "$rel" ;;
    esac
  done <<<"$old_list"
}

make_albums
work="$base/runs"
mkdir -p "$work"
for album in a16 a24 p24 f32 m16 i32; do
  for mode in plain all; do
    echo "== $album, $mode"
    run_cli "$old_cli" "$base/$album" "$mode" "$work/$album-$mode-old"
    run_cli "$new_cli" "$base/$album" "$mode" "$work/$album-$mode-new"
    diff "$work/$album-$mode-old.lines" "$work/$album-$mode-new.lines" >/dev/null ||
      { fail "printed lines"; diff "$work/$album-$mode-old.lines" "$work/$album-$mode-new.lines" | head -20 || true; }
    compare_trees "$work/$album-$mode-old" "$work/$album-$mode-new"
  done
done
echo
if [[ $failures -eq 0 ]]; then
  echo "Same lines and same files (16-bit audio within its dither)."
else
  echo "$failures difference(s); runs kept in $work"
  exit 1
fi
