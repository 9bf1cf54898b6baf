#!/usr/bin/env bash
# Installs what is missing, builds the release binary and shares the current folder.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/install-deps.sh"
cmake -S "$here" -B "$here/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLOPAK_TESTS=OFF >/dev/null
cmake --build "$here/build" --target lopak
# The root defaults to the current folder; without arguments the server asks for its settings.
exec "$here/build/lopak" "$@"
