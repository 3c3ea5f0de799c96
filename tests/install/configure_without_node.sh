#!/usr/bin/env bash
# A build where Node.js is missing stops at configure time and says what to run, unless the stand-in page is
# asked for. Each case is a configure run of its own, so the two run side by side. What decides is the web
# UI's module alone, so each configures a project of that module only: no compiler checks, no packages.
#   configure_without_node.sh <source-dir> refused|standin
set -euo pipefail
source_dir=$(cd "$1" && pwd)
case=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Every program of the machine but Node.js and its package manager.
mkdir "$work/bin"
declare -A seen=([node]=1 [nodejs]=1 [npm]=1 [npx]=1)
tools=()
for tool in /usr/bin/* /bin/*; do
  [[ -n "${seen[${tool##*/}]:-}" ]] && continue
  seen[${tool##*/}]=1
  tools+=("$tool")
done
ln -s -t "$work/bin" "${tools[@]}"  # one process for them all
mkdir "$work/project"
cat >"$work/project/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(web_ui_only NONE)
# The module reads the scripts and ui/ of the real source tree.
set(PROJECT_SOURCE_DIR "$source_dir")
list(APPEND CMAKE_MODULE_PATH "$source_dir/cmake")
include(WebUi)
CMAKE
configure() { env PATH="$work/bin" cmake -S "$work/project" -B "$work/build" -G Ninja "$@" 2>&1; }

case $case in
  refused)
    if out=$(configure); then
      echo "configured without Node.js:"
      echo "$out"
      exit 1
    fi
    if ! grep -q "run scripts/setup" <<<"$out" || ! grep -q "MURMELO_UI_STANDIN=ON" <<<"$out"; then
      echo "the refusal does not say what to run:"
      echo "$out"
      exit 1
    fi
    echo "without Node.js: refused with a pointer to scripts/setup"
    ;;
  standin)
    if ! out=$(configure -DMURMELO_UI_STANDIN=ON); then
      echo "the stand-in page was asked for, yet configuring failed:"
      echo "$out"
      exit 1
    fi
    grep -q "the shell's stand-in page" <<<"$out" || { echo "no word of the stand-in page:"; echo "$out"; exit 1; }
    echo "without Node.js, with the stand-in page: configured"
    ;;
  *)
    echo "usage: $0 <source-dir> refused|standin" >&2
    exit 2
    ;;
esac
