#!/usr/bin/env bash
# Type-checks the web UI and runs its Vitest tables (the browser tests run
# from ctest against the built binary).
set -euo pipefail
cd "$(dirname "$0")/../frontend"
npx tsc -p tsconfig.json --noEmit
npx vitest run --reporter=dot
