#!/usr/bin/env bash
# Takes the README's pictures of the window on a virtual display: the window
# with a generated 12-track album listed (docs/window.png), the same window
# after a finished run with the Loudness tab shown (docs/loudness.png), during
# a run (docs/progress.png), with a run's closing dialog (docs/done.png) and
# after "Analyse" with the Loudness tab shown (docs/analysis.png), a library
# run two thirds of the way (docs/library.png), and a run under way on a
# 1024x600 screen (docs/small-screen.png).
#
#   scripts/screenshot.sh [OUT_DIR]     (default: docs/)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/docs}")
cd "$root"

bash scripts/install-deps.sh --screenshot
make --no-print-directory build >/dev/null
tool="$root/build/gui/tonvale_window_screenshot"

work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-screenshot.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The window as it first opens: nothing remembered from your own sessions.
export XDG_CONFIG_HOME="$work/config"
album="$work/Album"
mkdir -p "$album" "$out"

# Twelve tracks of different loudness and peak, with long and non-Latin
# names, some as FLAC.
names=(
  "01 - Overture for the Morning That Never Quite Arrives (Remastered 2024)"
  "02 - 夜明けのうた"
  "03 - Ünterwegs nach Süden"
  "04 - Песня о ветре"
  "05 - Interlude"
  "06 - 雨の日のワルツ (Acoustic Version)"
  "07 - The Longest Road Home, Part II: The Return of the Quiet Hours"
  "08 - Ελαφρύ Αεράκι"
  "09 - 月光"
  "10 - Café Noir"
  "11 - Night Train to Nowhere (Live at the Old Harbour Hall)"
  "12 - Coda"
)
for i in "${!names[@]}"; do
  n=$((i + 1))
  ext=wav
  (( n % 4 == 2 )) && ext=flac
  freq=$((180 + 70 * n))
  gain=$(( -4 - (n * 7) % 19 ))
  ffmpeg -v error -y -f lavfi -i "sine=frequency=$freq:duration=$((6 + n % 5))" \
    -f lavfi -i "anoisesrc=color=pink:amplitude=0.3:duration=$((6 + n % 5))" \
    -filter_complex "[0][1]amix=inputs=2,volume=${gain}dB,aformat=channel_layouts=stereo" \
    -ar 44100 -sample_fmt s16 "$album/${names[$i]}.$ext"
done

cd "$work"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/window.png" "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/loudness.png" --run --tab loudness "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/progress.png" --mid-run "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/done.png" --ending "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/analysis.png" --analyse --tab loudness "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"
xvfb-run -a -s "-screen 0 1024x600x24" "$tool" "$out/small-screen.png" --mid-run "$album" | grep -v '^dialog'
rm -rf "$album/output_unified"

# A library of five albums of the same tracks, one with a file that is no
# audio.
library="$work/Library"
for i in 1 2 3 4 5; do
  mkdir -p "$library/Artist/Album $i"
  for n in 0 $i $((i + 5)); do
    cp "$album/${names[$n]}".* "$library/Artist/Album $i/"
  done
done
printf 'RIFF0000WAVEnot really' > "$library/Artist/Album 3/13 - Broken.wav"
xvfb-run -a -s "-screen 0 1280x900x24" "$tool" "$out/library.png" --library "$library" | grep -v '^dialog'
