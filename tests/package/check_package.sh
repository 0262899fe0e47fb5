#!/usr/bin/env bash
# Builds the Debian package from the build tree into a folder of its own and
# checks it as a distribution would: what it holds, its Depends, lintian,
# the desktop entry and the AppStream metadata; then the programs unpacked
# from it run: the version, a short real run, the window opening and closing.
#
#   check_package.sh BUILD_DIR
set -euo pipefail
build_dir=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/tonvale-package.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
debs=("$work"/out/tonvale_*_*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || fail "no package in $work/out"
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
[[ "$(basename "$deb")" == "tonvale_${version}_$(dpkg --print-architecture).deb" ]] || fail "package name $(basename "$deb")"
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
echo "Depends: $(dpkg-deb -f "$deb" Depends)"

# Every file the package promises.
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in \
  ./usr/bin/tonvale ./usr/bin/tonvale-cli \
  ./usr/share/applications/tonvale.desktop \
  ./usr/share/icons/hicolor/48x48/apps/tonvale.png \
  ./usr/share/icons/hicolor/128x128/apps/tonvale.png \
  ./usr/share/icons/hicolor/256x256/apps/tonvale.png \
  ./usr/share/metainfo/org.tonvale.Tonvale.metainfo.xml \
  ./usr/share/man/man1/tonvale.1.gz ./usr/share/man/man1/tonvale-cli.1.gz \
  ./usr/share/bash-completion/completions/tonvale-cli \
  ./usr/share/doc/tonvale/copyright ./usr/share/doc/tonvale/changelog.gz; do
  grep -qxF "$path" <<<"$contents" || fail "the package lacks $path"
done
depends=$(dpkg-deb -f "$deb" Depends)
for needed in ffmpeg libqt6core6 libsndfile1 libsoxr0 libtag1v5; do
  grep -qE "(^|, )$needed( |,|$)" <<<"$depends" || fail "Depends lacks $needed: $depends"
done

# Lintian's own warning about running as root is no finding of the package's.
lintian_status=0
lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
grep -v 'root privileges' "$work/lintian.log" >&2 || true
[[ $lintian_status -eq 0 ]] || fail "lintian reports errors"

root="$work/root"
dpkg-deb -x "$deb" "$root"
desktop-file-validate "$root/usr/share/applications/tonvale.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/org.tonvale.Tonvale.metainfo.xml" >"$work/appstream.log" 2>&1 ||
  { cat "$work/appstream.log" >&2; fail "appstreamcli validate"; }
for size in 48 128 256; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/tonvale.png" | grep -q "$size x $size" || fail "icon of ${size} px"
done

# The unpacked programs.
[[ "$("$root/usr/bin/tonvale-cli" --version)" == "tonvale-cli $version" ]] || fail "tonvale-cli --version"
[[ "$("$root/usr/bin/tonvale" --version)" == "tonvale $version" ]] || fail "tonvale --version"
mkdir -p "$work/album"
ffmpeg -v error -f lavfi -i "sine=frequency=440:sample_rate=44100:duration=2" -ac 2 -c:a pcm_s16le "$work/album/one.wav"
ffmpeg -v error -f lavfi -i "sine=frequency=330:sample_rate=44100:duration=2" -af volume=-9dB -ac 2 -c:a pcm_s24le \
  "$work/album/two.wav"
XDG_CONFIG_HOME="$work/config" "$root/usr/bin/tonvale-cli" --no-log "$work/album" >"$work/run.log" 2>&1 ||
  { tail -20 "$work/run.log" >&2; fail "a run of the unpacked tonvale-cli"; }
for made in one_unified.wav two_unified.wav alac/one.m4a alac/two.m4a; do
  [[ -s "$work/album/output_unified/$made" ]] || fail "the run wrote no $made"
done

# The window opens, and closes on a stop signal with status 0.
XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=offscreen "$root/usr/bin/tonvale" "$work/album" >"$work/window.log" 2>&1 &
window=$!
sleep 3
kill -0 "$window" 2>/dev/null || { cat "$work/window.log" >&2; fail "the window did not stay open"; }
kill -TERM "$window"
status=0
wait "$window" || status=$?
[[ $status -eq 0 ]] || { cat "$work/window.log" >&2; fail "the window ended with status $status"; }
echo "package checked"
