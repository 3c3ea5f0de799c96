#!/usr/bin/env bash
# Runs a program and checks what it deletes: nothing but what lies below the temporary folder it is given,
# and that folder is left empty, so the program cleaned up after itself. The folder it runs in holds a file
# that must still be there afterwards.
#   removes_only_its_own.sh <program> [args...]
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tmp" "$work/cwd"
touch "$work/cwd/keep"
if ! (cd "$work/cwd" && TMPDIR="$work/tmp" strace -f -qq -e trace=openat,unlink,unlinkat,rmdir \
  -o "$work/trace" "$@" >"$work/out" 2>&1); then
  echo "the program failed:"
  cat "$work/out"
  exit 1
fi
# A removal names its path from the working folder (a folder walk opens each folder without following
# links, then deletes by name inside it): each such path must lie below the temporary folder.
if stray=$(grep -E 'openat\(AT_FDCWD, .*O_NOFOLLOW.*O_DIRECTORY|unlinkat\(AT_FDCWD, |unlink\(|rmdir\(' \
  "$work/trace" | grep -v -F "\"$work/tmp/"); then
  echo "deleted, or went to delete, outside its temporary folder:"
  echo "$stray"
  exit 1
fi
[[ -e "$work/cwd/keep" ]] || { echo "the folder it ran in lost its file"; exit 1; }
if [[ -n "$(ls -A "$work/tmp")" ]]; then
  echo "left behind in its temporary folder:"
  ls -A "$work/tmp"
  exit 1
fi
echo "deleted only below its temporary folder, and left it empty"
