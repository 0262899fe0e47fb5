#!/usr/bin/env bash
# Makes a test album with FFmpeg: loud, limited masters whose true peaks lie
# above their sample peaks, each track at its own level, with tags.
#
#   bench/make_album.sh [--rate HZ] [--bits 16|24|32f] [--channels 1|2]
#                       [--tracks N] [--seconds S] DIR
#
# Defaults: 12 stereo tracks of 240 s at 44100 Hz, 16 bit ("32f" is 32-bit
# float). DIR is created; tracks of the same name are replaced. Never point
# DIR into the repository.
set -euo pipefail

rate=44100
bits=16
tracks=12
seconds=240
channels=2
dir=""

while [[ $# -gt 0 ]]; do
  case "$1" in
    --rate) rate="$2"; shift 2 ;;
    --bits) bits="$2"; shift 2 ;;
    --channels) channels="$2"; shift 2 ;;
    --tracks) tracks="$2"; shift 2 ;;
    --seconds) seconds="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "make_album.sh: unknown option $1" >&2; exit 2 ;;
    *) dir="$1"; shift ;;
  esac
done
[[ -n "$dir" ]] || { echo "make_album.sh: no folder given" >&2; exit 2; }
case "$bits" in
  16) codec=pcm_s16le ;;
  24) codec=pcm_s24le ;;
  32f) codec=pcm_f32le ;;
  *) echo "make_album.sh: --bits takes 16, 24 or 32f" >&2; exit 2 ;;
esac
command -v ffmpeg >/dev/null || { echo "make_album.sh: ffmpeg is not installed" >&2; exit 1; }

mkdir -p "$dir"
album="Bench Album ${rate} Hz ${bits} bit"

make_track() {
  local n="$1"
  local name
  name=$(printf '%02d - Track %02d.wav' "$n" "$n")
  # Each track its own drive into the limiter and its own ceiling, so that
  # loudness and true peak differ from track to track.
  local drive=$(( (n * 7) % 9 ))                       # 0 .. 8 dB
  local ceiling
  ceiling=$(awk -v n="$n" 'BEGIN { printf "%.3f", 0.80 + 0.19 * ((n * 5) % 7) / 6 }')
  local bass=$(( 45 + n * 7 ))
  local lead=$(( 220 + n * 31 ))
  local beat
  beat=$(awk -v n="$n" 'BEGIN { printf "%.2f", 1.6 + 0.1 * (n % 5) }')
  # Pink noise on each side (partly shared), a bass line and a lead tone with
  # a beat, driven into a brick-wall limiter: a dense, bright master whose
  # inter-sample peaks pass the sample ceiling.
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "anoisesrc=c=pink:r=${rate}:a=0.25:d=${seconds}:seed=$((n * 3 + 1))" \
    -f lavfi -i "anoisesrc=c=pink:r=${rate}:a=0.25:d=${seconds}:seed=$((n * 3 + 2))" \
    -f lavfi -i "anoisesrc=c=white:r=${rate}:a=0.10:d=${seconds}:seed=$((n * 3 + 3))" \
    -f lavfi -i "aevalsrc=0.45*sin(2*PI*${bass}*t)*(0.55+0.45*sin(2*PI*${beat}*t))+0.25*sin(2*PI*${lead}*t)*(0.5+0.5*sin(2*PI*0.25*t)):s=${rate}:d=${seconds}" \
    -filter_complex "[0][1]join=inputs=2:channel_layout=stereo[noise];[2]pan=stereo|c0=c0|c1=c0[air];[3]pan=stereo|c0=c0|c1=0.9*c0[tone];[noise][air][tone]amix=inputs=3:normalize=0,volume=${drive}dB,alimiter=limit=${ceiling}:level=false:attack=2:release=40,aformat=sample_rates=${rate}" \
    -ac "$channels" -c:a "$codec" \
    -metadata title="Track $(printf '%02d' "$n")" -metadata artist="Bench Artist" \
    -metadata album="$album" -metadata track="$n" -metadata date="2024" \
    "$dir/$name"
}

# Two at a time: the generator is single-threaded per track.
pids=()
for ((n = 1; n <= tracks; n++)); do
  make_track "$n" &
  pids+=($!)
  if (( ${#pids[@]} >= 2 )); then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid"; done
echo "$tracks tracks of $seconds s at $rate Hz, $bits bit, $channels channel(s) in $dir"
