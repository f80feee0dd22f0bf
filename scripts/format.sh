#!/usr/bin/env bash
# Formats the project's C++ sources as .clang-format says, with clang-format 14 (other versions
# place some lines differently). --check changes nothing: it names the files that differ and fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh clang-format-14
format=clang-format-14
mapfile -t files < <(git ls-files '*.cpp' '*.h')

if [ "${1:-}" != "--check" ]; then
    "$format" -i "${files[@]}"
    exit 0
fi

differ=()
for file in "${files[@]}"; do
    "$format" "$file" | cmp -s - "$file" || differ+=("$file")
done
if ((${#differ[@]})); then
    echo "format: these files are not formatted as .clang-format says (scripts/format.sh formats them):"
    printf '  %s\n' "${differ[@]}"
    exit 1
fi
echo "format: all ${#files[@]} C++ files formatted as .clang-format says"
