#!/usr/bin/env bash
# Saves screenshots of the popup and the settings window, in the light and the dark theme,
# taken through WebKitWebDriver from the real program in a desktop of its own, and the whole
# screen with the popup as a click on the tray icon opens it; prints the folder that holds
# them. Usage: scripts/screenshots.sh [OUTPUT_FOLDER]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build}/asan

folder=${1:-$(mktemp -d "${TMPDIR:-/tmp}/tarnu-screenshots-XXXXXX")}
mkdir -p "$folder"
folder=$(cd "$folder" && pwd)

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNU_SANITIZE=ON >/dev/null
cmake --build "$build" --target tarnu tarnu-screenshots >/dev/null
"$build/tests/tarnu-screenshots" "$folder" >/dev/null
echo "$folder"
