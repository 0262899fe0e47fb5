#!/usr/bin/env bash
# Checks the ground on which the analysis hands WAV files to FFmpeg as they
# are instead of writing a 32-bit float copy first: for 16-bit, 24-bit and
# float WAV files (plain and extensible, mono and stereo) FFmpeg's decode is
# bit-identical to libsndfile's float read, and the ebur128 log of the file
# (every 100 ms line and the summary) equals the log of its float copy.
#
#   bench/decode_identity.sh [DIR] [MORE.wav ...]
#
# DIR (default /tmp/tonvale-decode-identity) receives the test files; any
# further WAV files given are checked as well.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
dir=${1:-/tmp/tonvale-decode-identity}
shift || true
mkdir -p "$dir"
tools=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-identity-tools.XXXXXX")
trap 'rm -rf "$tools"' EXIT
# shellcheck disable=SC2046
gcc -O2 -o "$tools/decode_identity" "$here/decode_identity.c" $(pkg-config --cflags --libs sndfile)

# Loud, clipped material reaches both ends of every integer range.
make() {
  local name="$1" rate="$2" channels="$3" codec="$4"
  [[ -f "$dir/$name" ]] && return
  ffmpeg -nostdin -v error -y -f lavfi -i "anoisesrc=c=pink:r=$rate:a=1:d=12:seed=7" \
    -f lavfi -i "sine=f=997:r=$rate:d=12" \
    -filter_complex "[0][1]amix=inputs=2:normalize=0,volume=9dB" \
    -ac "$channels" -c:a "$codec" -metadata title="Identity $name" "$dir/$name"
}
make s16_stereo_plain.wav 44100 2 pcm_s16le
make s16_mono_plain.wav 48000 1 pcm_s16le
make s24_stereo_extensible.wav 96000 2 pcm_s24le
make s24_mono_extensible.wav 48000 1 pcm_s24le
make f32_stereo_extensible.wav 48000 2 pcm_f32le
make s16_stereo_extensible_96k.wav 96000 2 pcm_s16le
if [[ ! -f "$dir/s24_stereo_plain.wav" ]]; then
  ffmpeg -nostdin -v error -i "$dir/s24_stereo_extensible.wav" -f s24le - | python3 -c '
import sys, wave
with wave.open(sys.argv[1], "wb") as w:
    w.setnchannels(2); w.setsampwidth(3); w.setframerate(96000)
    w.writeframes(sys.stdin.buffer.read())' "$dir/s24_stereo_plain.wav"
fi

# The figures ebur128 prints, without the filter's address.
ebur128_lines() {
  ffmpeg -nostdin -i "$1" -af ebur128=peak=true -f null - 2>&1 |
    tr '\r' '\n' | sed -n -E 's/^\[Parsed_ebur128_0 @ 0x[0-9a-f]+\] //p; /^ +(I|Threshold|LRA|LRA low|LRA high|Peak):/p'
}

failures=0
for f in "$dir"/*.wav "$@"; do
  [[ "$f" == *.float_copy.wav ]] && continue
  copy="${f%.wav}.float_copy.wav"
  [[ "$f" == "$dir"/* ]] || copy="$dir/$(basename "${f%.wav}").float_copy.wav"
  if ! ffmpeg -nostdin -v error -i "$f" -f f64le - | "$tools/decode_identity" "$f" "$copy"; then
    echo "  DIFFERS: decoded samples of $f"
    failures=$((failures + 1))
  fi
  a=$(ebur128_lines "$f")
  b=$(ebur128_lines "$copy")
  if [[ "$a" == "$b" && -n "$a" ]]; then
    echo "    ebur128 log identical to the float copy's ($(wc -l <<<"$a") lines)"
  else
    echo "  DIFFERS: ebur128 log of $f"
    diff <(echo "$a") <(echo "$b") | head -5 || true
    failures=$((failures + 1))
  fi
  rm -f "$copy"
done
if [[ $failures -ne 0 ]]; then
  echo "$failures difference(s)"
  exit 1
fi
echo "FFmpeg decodes every file exactly as libsndfile reads it, and measures it like its float copy."
