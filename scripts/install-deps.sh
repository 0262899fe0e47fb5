#!/usr/bin/env bash
# Installs the Debian packages that building, testing, packaging and running
# Tonvale need.
# Does nothing (and prints nothing) when every package is already present.
set -euo pipefail

# With --screenshot, also what scripts/screenshot.sh needs: a virtual X
# display. The CJK font draws non-Latin track names, and the window's tests
# check the log pane on a desktop that takes it for "monospace".
PACKAGES=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-charts-dev libqt6opengl6-dev libxkbcommon-dev fonts-dejavu-core fonts-wqy-microhei
  libsndfile1-dev libsoxr-dev libtag1-dev libyaml-cpp-dev libicu-dev
  libgtest-dev
  ffmpeg flac parallel
  dpkg-dev file lintian desktop-file-utils appstream
)

if [[ "${1:-}" == "--screenshot" ]]; then
  PACKAGES+=(xvfb xauth)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

if [[ $(id -u) -eq 0 ]]; then
  as_root=()
else
  as_root=(sudo)
fi

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
