#!/usr/bin/env bash
# Fails when a tracked C++ source under include/ src/ tests/ examples/ bench/ differs from
# what clang-format 14 makes of it with the repository's .clang-format.
# To fix: git ls-files -- include src tests examples bench | grep -E '\.(h|cpp)$' | xargs clang-format-14 -i
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! command -v clang-format-14 >/dev/null 2>&1; then
    scripts/ensure-deps clang-format-14
fi
format=clang-format-14
"$format" --version

mapfile -t files < <(git ls-files -- include src tests examples bench | grep -E '\.(h|cpp)$' || true)
if [ ${#files[@]} -eq 0 ]; then
    echo "30-format: no sources"
    exit 0
fi

unformatted=()
for f in "${files[@]}"; do
    [ -f "$f" ] || continue
    if ! "$format" --style=file "$f" | cmp -s - "$f"; then
        unformatted+=("$f")
    fi
done

if [ ${#unformatted[@]} -ne 0 ]; then
    echo "30-format: ${#unformatted[@]} of ${#files[@]} files differ from $format's output:" >&2
    for f in "${unformatted[@]}"; do
        echo "  $f" >&2
        "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - | head -n 20 >&2 || true
    done
    exit 1
fi
echo "30-format: ${#files[@]} files formatted"
