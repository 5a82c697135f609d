#!/usr/bin/env bash
# Builds the page, then runs its unit tests and its browser tests in Debian's Chromium.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x /usr/bin/chromium ]; then
  bash scripts/install-deps.sh
fi
bash scripts/ui-build.sh

cd ui
status=0
npx vitest run || status=1
npx vitest run --config vitest.browser.config.ts || status=1
exit "$status"
