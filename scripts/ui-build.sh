#!/usr/bin/env bash
# Builds the page into dist/ at the repository root, installing its npm packages first when they
# are missing or older than the lock file.
set -euo pipefail
cd "$(dirname "$0")/../ui"

if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --no-audit --no-fund
fi
npm run build
