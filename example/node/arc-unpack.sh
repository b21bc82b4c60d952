#!/bin/sh
# Extracts an ARC bundle ($1) into the work directory ($2): the arc program
# always extracts into the current directory, so change there first.
case "$1" in /*) bundle="$1" ;; *) bundle="$PWD/$1" ;; esac
cd "$2" && exec arc xwno "$bundle"
