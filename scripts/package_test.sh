#!/usr/bin/env bash
# The Debian package on this machine: builds it, installs it with dpkg -i
# (as root), runs the installed kelvane against a temporary node made from
# the installed examples (CHECK, then IN, from another directory, with
# KELVANE_CONFIG), checks the example units, cron and logrotate files with
# their own tools where they are installed, and removes the package again.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "Package: skipped (installing with dpkg -i needs root)"
  exit 0
fi
if dpkg -s kelvane >/dev/null 2>&1; then
  echo "Package: kelvane is installed on this machine already; the test does not replace it" >&2
  exit 1
fi
deb=$repo/$(bash scripts/package.sh | tail -n 1)
work=$(mktemp -d)
trap 'dpkg -r kelvane >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() {
  echo "Package: $*" >&2
  exit 1
}

dpkg -i "$deb" >/dev/null
[ -x /usr/bin/kelvane ] || fail "/usr/bin/kelvane is not there after dpkg -i"
for page in /usr/share/man/man1/kelvane.1 /usr/share/man/man5/kelvane.cfg.5; do
  dpkg -L kelvane | grep -qx "$page" || fail "the package lacks $page"
done
examples=/usr/share/doc/kelvane/examples
dpkg -L kelvane | grep -qx "$examples/kelvane.cfg" || fail "the package lacks the example node"
# A machine that excludes documentation from packages (dpkg path-exclude)
# has no examples on disk: the node is then copied from the repository.
[ -f "$examples/kelvane.cfg" ] || examples=$repo/example/node
node=$work/node
cp -r "$examples/." "$node/"
[ -f "$node/README" ] || cp -r "$repo/example/system/." "$node/"
mkdir -p "$work/elsewhere"

cd "$work/elsewhere"
KELVANE_CONFIG=$node/kelvane.cfg kelvane CHECK >"$work/check.txt" 2>&1 ||
  fail "kelvane CHECK on the example node: $(cat "$work/check.txt")"
KELVANE_CONFIG=$node/kelvane.cfg kelvane IN >"$work/in.txt" 2>&1 ||
  fail "kelvane IN on the example node ended with status $?: $(cat "$work/in.txt")"
tr -d '\r' <"$node/kelvane.log" | grep -q "Begin, Kelvane" || fail "no log in the node directory"
ls "$node"/msgbase/*.sqd >/dev/null 2>&1 || fail "IN stored nothing in the node's msgbase"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "the run wrote into the current directory"
cd "$repo"

# The example wiring, each with the tool that reads it.
if command -v systemd-analyze >/dev/null; then
  (cd "$node" && systemd-analyze verify ./kelvane.service ./kelvane.timer) >"$work/units.txt" 2>&1 ||
    fail "systemd-analyze verify: $(cat "$work/units.txt")"
fi
if command -v logrotate >/dev/null; then
  sed -e "s|/var/lib/kelvane/|$node/|" -e 's/ftn ftn/root root/' "$node/kelvane.logrotate" \
    >"$work/logrotate.conf"
  logrotate -d -s "$work/logrotate.state" "$work/logrotate.conf" >"$work/logrotate.txt" 2>&1 ||
    fail "logrotate -d: $(cat "$work/logrotate.txt")"
  ! grep -qi "^error" "$work/logrotate.txt" || fail "logrotate -d: $(cat "$work/logrotate.txt")"
fi
# cron.d lines: five time fields, the user, then a program that is there.
while read -r line; do
  case $line in '' | '#'* | *=*) continue ;; esac
  read -r _ _ _ _ _ user program _ <<<"$line"
  [ -n "$user" ] && [ -x "$program" ] || fail "kelvane.cron: a line without user or program: $line"
done <"$node/kelvane.cron"

dpkg -r kelvane >/dev/null
[ ! -e /usr/bin/kelvane ] || fail "/usr/bin/kelvane is still there after dpkg -r"
echo "Package: installed, CHECK and IN ran on the example node, units checked, removed."
