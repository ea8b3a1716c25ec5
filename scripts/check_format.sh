#!/usr/bin/env bash
# Checks that every C++ file of the project (the sources, tests, tools, benchmarks and fuzz
# targets under version control) is formatted as .clang-format says; lists the places that
# differ and fails when there is one. With --fix, formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-14}
[ -n "${CLANG_FORMAT:-}" ] || scripts/setup.sh lint >/dev/null
mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ "${1:-}" = --fix ]; then
  "$format" -i "${files[@]}"
else
  "$format" --dry-run -Werror "${files[@]}"
fi
