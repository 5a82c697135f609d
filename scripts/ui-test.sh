#!/usr/bin/env bash
# Builds the page, then lints it (warnings count as errors) and runs its unit tests and its browser
# tests in Debian's Chromium; any of the three failing fails the script, after all three have run.
# --page-built: dist/ is up to date already (the native build has just built it).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ ! -x /usr/bin/chromium ]; then
  bash scripts/install-deps.sh
fi
if [ "${1:-}" != "--page-built" ]; then
  bash scripts/ui-build.sh
fi

cd ui
status=0
npx eslint . --max-warnings 0 || status=1
npx vitest run || status=1
npx vitest run --config vitest.browser.config.ts || status=1
exit "$status"
