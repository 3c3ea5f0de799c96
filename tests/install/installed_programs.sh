#!/usr/bin/env bash
# Installs the build into a temporary prefix and runs the installed console tools: each must find the
# libraries it links from where it is installed, not from the build folder.
#   installed_programs.sh <build-dir>
set -euo pipefail
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for program in murmelo pullweight chimecheck; do
  [[ -x "$prefix/bin/$program" ]] || { echo "$program is not installed"; exit 1; }
  if ldd "$prefix/bin/$program" | grep -q "not found"; then
    echo "$program misses libraries when installed:"
    ldd "$prefix/bin/$program" | grep "not found"
    exit 1
  fi
  if readelf -d "$prefix/bin/$program" | grep -q "$(realpath "$build")"; then
    echo "$program still looks for libraries in the build folder"
    exit 1
  fi
done
entry="$prefix/share/applications/murmelo.desktop"
[[ -f "$entry" ]] || { echo "no launcher entry installed"; exit 1; }
# Menus file an entry under its registered main category; one without any lands under "Other".
grep -q '^Categories=' "$entry" || { echo "the launcher entry names no category"; exit 1; }
findings=$(desktop-file-validate "$entry" 2>&1) || true
[[ -z "$findings" ]] || { echo "the launcher entry is not as menus expect it:"; echo "$findings"; exit 1; }
"$prefix/bin/chimecheck" "$prefix/cues.wav" >/dev/null
[[ $(stat -c %s "$prefix/cues.wav") == 93164 ]] || { echo "the installed chimecheck wrote a wrong file"; exit 1; }
echo "installed programs run from $prefix"
