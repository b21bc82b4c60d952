#!/usr/bin/env bash
# Lints the manual pages and checks that they describe what the program
# knows: every keyword of the configuration table has an entry in
# kelvane.cfg(5), every command word an entry in kelvane(1).
# Fails (exit 1) with the warnings or the missing names.
set -euo pipefail
cd "$(dirname "$0")/.."

pages=(man/kelvane.1 man/kelvane.cfg.5)
keywords_src=src/config/keywords.cc
keywords_hdr=src/config/keywords.h
commands_src=src/run/cmdline.cc
bad=0

fail() {
  echo "$*"
  bad=1
}

for page in "${pages[@]}"; do
  [ -f "$page" ] || { fail "$page: missing"; continue; }
  out=$(groff -ww -man -Tutf8 -z "$page" 2>&1 || true)
  [ -z "$out" ] || fail "$page: groff warnings:"$'\n'"$out"
  if command -v mandoc >/dev/null 2>&1; then
    out=$(mandoc -T lint -W warning "$page" 2>&1 || true)
    [ -z "$out" ] || fail "$page: mandoc warnings:"$'\n'"$out"
  fi
done
command -v mandoc >/dev/null 2>&1 || echo "mandoc is not installed: mandoc lint skipped"

# The tag lines of a page: the line after each .TP, where an entry names
# what it describes.
tag_lines() {
  awk 'tag { print; tag = 0 } /^\.TP([ \t]|$)/ { tag = 1 }' "$1"
}

# Names that have no entry: each name of stdin must stand as a whole word,
# letter case included, on a tag line of the page.
missing_entries() {
  local page=$1 tags name
  tags=$(tag_lines "$page")
  while IFS= read -r name; do
    grep -Eq "(^|[^A-Za-z0-9_])${name}([^A-Za-z0-9_]|$)" <<<"$tags" || echo "$name"
  done
}

# Keywords: the entries {"Name", ...} of the kKeywords table; an entry may
# be spread over several lines.
keywords=$(awk '/^(constexpr|const) Keyword kKeywords\[\] = \{/ { in_table = 1; next }
                 in_table && /^\};/ { in_table = 0 }
                 in_table' "$keywords_src" |
  sed -nE 's/^[[:space:]]*\{"([A-Za-z0-9]+)",.*/\1/p')
expected=$(sed -nE 's/^inline constexpr size_t kKeywordCount = ([0-9]+);.*/\1/p' "$keywords_hdr")
found=$(grep -c . <<<"$keywords" || true)
if [ -z "$expected" ] || [ "$found" != "$expected" ]; then
  fail "$keywords_src: $found names read from kKeywords, kKeywordCount is ${expected:-unknown}"
fi
if [ -f man/kelvane.cfg.5 ]; then
  missing=$(missing_entries man/kelvane.cfg.5 <<<"$keywords")
  [ -z "$missing" ] || fail "man/kelvane.cfg.5: keywords without an entry:"$'\n'"$missing"
fi

# Command words: the entries {"WORD", Match::..., kCmd...} of the word table.
commands=$(grep -oE '\{"[A-Z]+", Match::k[A-Za-z]+, kCmd[A-Za-z]+\}' "$commands_src" |
  sed -E 's/^\{"([A-Z]+)".*/\1/' || true)
[ -n "$commands" ] || fail "$commands_src: no command words read from kWords"
if [ -f man/kelvane.1 ]; then
  missing=$(missing_entries man/kelvane.1 <<<"$commands")
  [ -z "$missing" ] || fail "man/kelvane.1: command words without an entry:"$'\n'"$missing"
fi

# Software that supports JAM carries the JAM copyright notice in its
# documentation: the README and kelvane(1) hold it word for word (line
# breaks and the man page's \- aside).
jam_notice='JAM(mbp) - Copyright 1993 Joaquim Homrighausen, Andrew Milner, Mats Birch, Mats Wallin. ALL RIGHTS RESERVED.'
for doc in README.md man/kelvane.1; do
  text=$(sed 's/\\-/-/g' "$doc" | tr -s ' \t\n' ' ')
  grep -qF "$jam_notice" <<<"$text" || fail "$doc: the JAM copyright notice is missing"
done

exit "$bad"
