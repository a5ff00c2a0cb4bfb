#!/usr/bin/env bash
# Formats the tracked C++ sources with clang-format and the .clang-format files
# of the tree: in place, or with --check only reports the files that differ.
#
#   tools/format.sh            reformat every tracked .cpp/.hpp/.h in place
#   tools/format.sh --check    change nothing; fail when a file needs formatting
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

# The configuration is measured against clang-format 14; another version lays
# out some constructs differently.
formatter=${CLANG_FORMAT:-}
if [ -z "$formatter" ]; then
  for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null; then formatter=$candidate; break; fi
  done
fi
if [ -z "$formatter" ]; then
  echo "format: clang-format not found (tools/setup.sh installs it)" >&2
  exit 1
fi

mapfile -t files < <(git ls-files '*.cpp' '*.hpp' '*.h')
if [ ${#files[@]} -eq 0 ]; then
  echo "format: no C++ files tracked" >&2
  exit 1
fi

if [ "$mode" = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P 3 "$formatter" -i --style=file
  echo "format: ${#files[@]} files formatted"
  exit 0
fi

unformatted=()
for file in "${files[@]}"; do
  if ! "$formatter" --dry-run -Werror --style=file "$file" >/dev/null 2>&1; then
    unformatted+=("$file")
  fi
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "format: ${#unformatted[@]} of ${#files[@]} C++ files are not formatted as the .clang-format files say:" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "format: run tools/format.sh to reformat them, or see one with: $formatter --dry-run FILE" >&2
  exit 1
fi
echo "format: all ${#files[@]} C++ files formatted"
