#!/bin/sh
# man_page_test.sh MKLAUNCHER PAGE -- the manual page renders without a warning from man and
# groff, and documents every option and command that "MKLAUNCHER --help" lists.
# SPDX-License-Identifier: MIT
# Exits 77 (a skip for CTest) when man is not installed.
set -eu
mklauncher=$1
page=$2

command -v man >/dev/null 2>&1 || { echo "man_page_test: skipped: man is not installed"; exit 77; }

# ASCII output, wide lines: options come out as typed, never hyphenated or wrapped.
export LC_ALL=C MANWIDTH=200 MANPAGER=cat PAGER=cat
warnings=$(man --warnings -l "$page" 2>&1 >/dev/null)
if [ -n "$warnings" ]; then
  echo "man_page_test: man --warnings -l $page:"
  echo "$warnings"
  exit 1
fi
text=$(man -l "$page" 2>/dev/null)

help=$("$mklauncher" --help)
# The options: "-l", "--level", "--strict"... from the indented lines; the commands: "verify",
# "list".
options=$(printf '%s\n' "$help" | sed -n -e 's/^  *\(-[^ -]*\), \(--[a-z-]*\).*/\1 \2/p' \
  -e 's/^  *\(--[a-z-]*\) .*/\1/p')
commands=$(printf '%s\n' "$help" | sed -n 's/^  *\([a-z][a-z]*\) [A-Z].*/\1/p')
[ -n "$options" ] && [ -n "$commands" ] || { echo "man_page_test: read no options from --help"; exit 1; }

missing=
for word in $options $commands; do
  printf '%s\n' "$text" | grep -q -e "\(^\|[^a-z-]\)$word\([^a-z-]\|$\)" || missing="$missing $word"
done
if [ -n "$missing" ]; then
  echo "man_page_test: $page does not document:$missing"
  exit 1
fi
echo "man_page_test: renders cleanly; documents" $options $commands
