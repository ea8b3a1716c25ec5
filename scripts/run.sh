#!/usr/bin/env bash
# Installs what is needed, builds, and starts the command-line program (its help for now).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build >/dev/null
exec build/bin/kestrova --help
