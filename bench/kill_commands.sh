#!/usr/bin/env bash
# Interrupted runs of every command but IN (kill.sh has IN): OUT, IN OUT,
# PACK, SERV, BAD, PURGE, POST, UNTOSS with Kill, LINK and KILL, each on a
# small node made for it, are killed with SIGKILL before their N-th
# write-type call and stopped by a full disk from their N-th write on, for
# N spread over the calls of an uninterrupted run; then the command runs
# again until it ends normally, and the node is compared with the node of
# the uninterrupted run: every message reaches each link once, every
# request is answered once, nothing is lost or left only in an aside
# file, every base reads back (also just after the interruption), and no
# busy flag or work file is left. Every command runs on Squish areas and on
# JAM areas (every area line, BadArea and DupeArea with -$J). See
# bench/README.md.
#
#   bash bench/kill_commands.sh [--points N] [--seed S] [--command NAME] [--format F]
#                               [--json FILE]
set -euo pipefail
export LC_ALL=C

commands=(OUT IN-OUT PACK SERV BAD PURGE POST UNTOSS LINK KILL)

usage() {
  cat <<EOF
usage: bash bench/kill_commands.sh [--points N] [--seed S] [--command NAME]... [--format F]
                                   [--json FILE] [-v]
  --points N      interruptions per command and format (default 30): half kills
                  before a write-type call, half full disks from a write on
  --seed S        seed of the call numbers (default 1)
  --command NAME  run only this command (repeatable): ${commands[*]}
  --format F      the areas' format: squish, jam or both (default both: every
                  command on Squish areas, then every command on JAM areas)
  --json FILE     write the results as JSON to FILE as well
  -v              one line per interruption
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
points=30
seed=1
format=both
json=""
verbose=false
only=()
while [ $# -gt 0 ]; do
  case $1 in
    --points | --seed)
      [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2 ;;
    --command)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      c=${2^^}
      c=${c// /-}
      [[ " ${commands[*]} " == *" $c "* ]] || { echo "kill_commands.sh: no command $2" >&2; exit 2; }
      only+=("$c")
      shift 2 ;;
    --format)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      format=$2
      shift 2 ;;
    --json)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      json=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
      shift 2 ;;
    -v) verbose=true; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ "$points" -ge 2 ] || { echo "kill_commands.sh: --points wants 2 or more" >&2; exit 2; }
[ ${#only[@]} -eq 0 ] || commands=("${only[@]}")

script=kill_commands.sh
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
read_format "$format"
for c in zip unzip; do
  command -v "$c" >/dev/null || die "$c is missing (bash scripts/setup.sh installs it)"
done
kc="python3 $repo/bench/kill_commands.py"

# Failures are kept here (the node of the first few, the summary, the
# screen and the log of each), emptied at the start of every run.
keep=$repo/build/kill-commands
rm -rf "$keep"
mkdir -p "$keep"

# The small set: 60 messages (3 dupes) over 4 areas in 3 packets from
# 2:5020/1, interleaved.
ensure_set kc60 60 4 3 --interleave ""
set=$cache/sets/kc60
manifest_areas "$set/manifest.json" >"$set/areas.txt"
$kc markers "$set/pkt/"*.pkt | sort -u >"$scratch/markers.txt"

# The markers of the set's messages for the areas named (all when none),
# as a JSON list.
markers_json() {
  python3 - "$scratch/markers.txt" "$@" <<'EOF'
import json, sys
tags = set(sys.argv[2:])
print(json.dumps([l.rstrip("\n").split("\t")[1] for l in open(sys.argv[1])
                  if not tags or l.split("\t")[0] in tags]))
EOF
}

# The configuration lines every node has besides make_node's.
node_extra=("BinkMode" "DefaultPacker ZIP" "MaxPktSize 16K")

# Makes a node directory with the set's areas linked to `links` and the
# set's packets in the inbound, with the example archivers.
kc_node() {
  local dir=$1 links=$2
  shift 2
  rm -rf "$dir"
  make_node "$dir" "$set" "$links" "${node_extra[@]}" "$@"
  cp "$repo/example/node/compress.cfg" "$dir/compress.cfg"
}

# Runs the node's kelvane uninterrupted while the scenario is made.
kc_run() {
  local dir=$1
  shift
  (cd "$dir" && ./kelvane "$@") >"$dir/screen.txt" 2>&1 ||
    toss_failed "$dir" "making the scenario: kelvane $* ended with status $?"
  rm -f "$dir/screen.txt"
}

# The nodes the scenarios start from are made once per format, in the
# directory `bases` (set for each format below).

# The messages of the set tossed into areas linked to /2 and /3 (the
# sender /1 is no link of them), not sent yet.
tossed() {
  local dir=$bases/tossed
  [ -d "$dir" ] && return 0
  kc_node "$dir" "2:5020/2 2:5020/3" "$@"
  kc_run "$dir" IN
}
# The same after OUT: packets waiting in out.sq for /2 and /3.
exported() {
  local dir=$bases/exported
  [ -d "$dir" ] && return 0
  tossed
  cp -a "$bases/tossed" "$dir"
  kc_run "$dir" OUT
}
# The same with the packets gone: the areas hold sent messages only.
quiet() {
  local dir=$bases/quiet
  [ -d "$dir" ] && return 0
  exported
  cp -a "$bases/exported" "$dir"
  rm -rf "$dir/out.sq" "$dir/kelvane.log"
}

# Each scenario makes the node `$base` and its expect.json (what the
# uninterrupted run must give, see kill_commands.py) and sets `args`.
all_to_links() {
  local all
  all=$(markers_json)
  echo "\"sent\": {\"2:5020/2\": $all, \"2:5020/3\": $all}"
}

scenario_OUT() {
  tossed
  cp -a "$bases/tossed" "$base"
  args=(OUT)
  echo "{$(all_to_links)}" >"$base/expect.json"
}

scenario_IN-OUT() {
  kc_node "$base" "2:5020/1 2:5020/2 2:5020/3"
  args=(IN OUT)
  local areas="" tag
  while read -r tag _; do
    areas+="${areas:+, }\"$tag\": $(markers_json "$tag")"
  done <"$set/areas.txt"
  echo "{$(all_to_links), \"areas\": {$areas}}" >"$base/expect.json"
}

scenario_PACK() {
  exported
  cp -a "$bases/exported" "$base"
  args=(PACK)
  echo "{$(all_to_links)}" >"$base/expect.json"
}

scenario_SERV() {
  quiet
  cp -a "$bases/quiet" "$base"
  sed -i -e '/^Link /d' -e 's/^\(EchoArea [^ ]* [^ ]*\)/\1 -$gA/' "$base/kelvane.cfg"
  local opt
  opt=$(format_option)
  printf '%s\n' "Link 2:5020/1 #pw1 \$A" "Link 2:5020/2 #pw2 \$A" "Link 2:5020/3 #pw3 \$A" \
    "ManagerName EchoManager" "ManagerReScan" >>"$base/kelvane.cfg"
  local n=$base/netmail
  $kc make-request "$n/1.msg" "Req One" 1 pw1 '+BENCH.AREA001\r+BENCH.AREA002\r%Query\r'
  $kc make-request "$n/2.msg" "Req Two" 2 pw2 '-BENCH.AREA003\r%List\r'
  $kc make-request "$n/3.msg" "Req Three" 3 pw3 '%Rescan BENCH.AREA004\r%Status\r'
  $kc make-request "$n/4.msg" "Req Four" 2 wrong '+BENCH.AREA004\r'
  $kc make-request "$n/5.msg" "Req Five" 9 pw9 '%List\r'
  $kc make-request "$n/6.msg" "Req Six" 1 pw1 '-BENCH.AREA001\r%Notify\r'
  args=(SERV)
  cat >"$base/expect.json" <<EOF
{"netmail_to": {"Req One": 1, "Req Two": 1, "Req Three": 1, "Req Four": 1, "Req Five": 1,
                "Req Six": 1},
 "config_has": ["BENCH.AREA002 msgbase/bench_area002 -\$gA$opt 1 2 3",
                "BENCH.AREA003 msgbase/bench_area003 -\$gA$opt 3"]}
EOF
}

scenario_BAD() {
  # Tossed while AREA003 and AREA004 were not defined, then AREA003 is.
  kc_node "$base" "2:5020/2 2:5020/3"
  cp "$base/kelvane.cfg" "$scratch/bad.cfg"
  sed -i '/^EchoArea BENCH.AREA00[34] /d' "$base/kelvane.cfg"
  kc_run "$base" IN
  grep -v '^EchoArea BENCH.AREA004 ' "$scratch/bad.cfg" >"$base/kelvane.cfg"
  rm -f "$base/kelvane.log"
  args=(BAD)
  echo "{\"areas\": {\"BENCH.AREA003\": $(markers_json BENCH.AREA003)," \
    "\"BAD\": $(markers_json BENCH.AREA004)}}" >"$base/expect.json"
}

scenario_PURGE() {
  # Every second message of each area arrived 40 days ago; areas keep 30.
  quiet
  cp -a "$bases/quiet" "$base"
  sed -i 's/^\(EchoArea [^ ]* [^ ]*\)/\1 -$d30/' "$base/kelvane.cfg"
  local tag rel areas=""
  while read -r tag _ rel; do
    $kc age "$base/$rel" 40 2 >"$scratch/aged.txt"
    areas+="${areas:+, }\"$tag\": $(python3 -c '
import json, sys
aged = set(l.rstrip("\n") for l in open(sys.argv[2]))
print(json.dumps([m for m in json.loads(sys.argv[1]) if m not in aged]))' \
      "$(markers_json "$tag")" "$scratch/aged.txt")"
  done <"$set/areas.txt"
  args=(PURGE)
  echo "{\"areas\": {$areas}}" >"$base/expect.json"
}

scenario_POST() {
  # Eight echo blocks (every second text deleted after posting) and one
  # netmail block to two links; the posting file was last processed
  # three days ago.
  quiet
  cp -a "$bases/quiet" "$base"
  echo "PostingFile posting.cfg" >>"$base/kelvane.cfg"
  local i kill
  {
    for i in 1 2 3 4 5 6 7 8; do
      echo "Posted text $i." >"$base/post$i.txt"
      kill=""
      [ $((i % 2)) = 0 ] && kill=" Kill"
      printf '%s\r\n' "When Daily" "Area BENCH.AREA00$(((i - 1) % 4 + 1))" \
        "From \"Sys Op\" 2:5020/100" "To All" "Subj \"Post $i\"" "Text post$i.txt$kill"
    done
    echo "Posted netmail." >"$base/postnet.txt"
    printf '%s\r\n' "When Daily" "Area NETMAIL" "From \"Sys Op\" 2:5020/100" \
      "To \"Link Two\" 2:5020/2" "To \"Link Three\" 2:5020/3" "Subj \"Netmail post\"" \
      "Text postnet.txt"
  } >"$base/posting.cfg"
  touch -d '3 days ago' "$base/posting.cfg"
  args=(POST)
  cat >"$base/expect.json" <<'EOF'
{"netmail_to": {"Link Two": 1, "Link Three": 1}, "netmail_has": ["Posted netmail."]}
EOF
}

scenario_UNTOSS() {
  quiet
  cp -a "$bases/quiet" "$base"
  echo "UnTossDir untoss Kill" >>"$base/kelvane.cfg"
  printf '%s\r\n' BENCH.AREA001 BENCH.AREA003 >"$base/areas.lst"
  args=(-fareas.lst UNTOSS)
  echo "{\"untoss\": $(markers_json BENCH.AREA001 BENCH.AREA003)," \
    "\"areas\": {\"BENCH.AREA001\": [], \"BENCH.AREA003\": []}}" >"$base/expect.json"
}

scenario_LINK() {
  # Reply threads: 60 messages over the 4 areas, most answering an earlier
  # one of their area, some a message that is not there.
  kc_node "$base" "2:5020/2 2:5020/3"
  rm -f "$base/in/"*.pkt
  $kc make-threads "$base/in/00000001.pkt" 60 BENCH.AREA001,BENCH.AREA002,BENCH.AREA003,BENCH.AREA004
  kc_run "$base" IN
  rm -f "$base/kelvane.log"
  args=(LINK)
  echo '{"reply_links": 40}' >"$base/expect.json"
}

scenario_KILL() {
  # Links /2 and /3 kill bundles older than 7 days: six old bundles each,
  # three young ones and an old empty marker, all named in the flow files.
  quiet
  cp -a "$bases/quiet" "$base"
  sed -i '/^Link /d' "$base/kelvane.cfg"
  printf '%s\n' "Link 2:5020/1" "Link 2:5020/2 %7 ~\"Link Two\"" "Link 2:5020/3 %7 ~\"Link Three\"" \
    "KillTemplate kill.tpl" >>"$base/kelvane.cfg"
  printf 'Killed:\r@text' >"$base/kill.tpl"
  local node name day age k=0 gone="" kept=""
  for node in 2 3; do
    name=$(printf '%08x' $((100 - node)))
    for day in mo0:10 tu0:10 we0:10 th0:11 fr0:12 sa0:13 su1:2 mo1:2 tu1:1; do
      age=${day#*:}
      day=${day%:*}
      k=$((k + 1))
      $kc make-threads "$scratch/b$k.pkt" 2 "KILL.B$k"
      rm -f "$base/out/$name.$day"
      (cd "$scratch" && zip -q -j "$base/out/$name.$day" "b$k.pkt")
      touch -d "$age days ago" "$base/out/$name.$day"
      echo "^$(cd "$base/out" && pwd -P)/$name.$day"$'\r' >>"$base/out/139c000$node.flo"
      if [ "$age" -gt 7 ]; then gone+="${gone:+, }\"out/$name.$day\""; else kept+="${kept:+, }\"out/$name.$day\""; fi
    done
    : >"$base/out/$name.sa1"
    touch -d '20 days ago' "$base/out/$name.sa1"
    kept+=", \"out/$name.sa1\""
  done
  args=(KILL)
  echo "{\"gone\": [$gone], \"kept\": [$kept], \"netmail_to\": {\"Link Two\": 1, \"Link Three\": 1}," \
    "\"netmail_has\": [\"Killed ArcMail report\"], \"compare\": [\"out_files\", \"flow_lines\"]}" \
    >"$base/expect.json"
}

echo "kill_commands.sh: $points interruptions per command and format, seed $seed," \
  "formats: ${formats[*]}"
results=()
for area_format in "${formats[@]}"; do
  bases=$scratch/bases-$area_format
  mkdir -p "$bases"
  for name in "${commands[@]}"; do
    base=$scratch/base-$name
    rm -rf "$base"
    "scenario_$name"
    rm -f "$base/kelvane.log"
    work=$scratch/work-$name
    mkdir -p "$work"
    job=$scratch/job-$name-$area_format.json
    result=$scratch/result-$name-$area_format.json
    python3 - "$job" "$name" "$area_format" "$base" "$work" "$points" "$seed" "$keep" \
      "$verbose" "$result" "${args[@]}" <<'EOF'
import json, sys
job, name, fmt, base, work, points, seed, keep, verbose, result = sys.argv[1:11]
json.dump({"name": name, "format": fmt, "base": base, "work": work, "args": sys.argv[11:],
           "points": int(points), "seed": int(seed), "keep": keep, "verbose": verbose == "true",
           "result": result}, open(job, "w"))
EOF
    echo "$name ($area_format): kelvane ${args[*]}"
    $kc run "$job"
    results+=("$result")
    rm -rf "$work" "$base"
  done
done

status=0
$kc table "$keep" "${results[@]}" ${json:+--json "$json"} || status=$?
[ $status = 0 ] || echo "kill_commands.sh: failures (every one in $keep/failures.txt, their summaries beside it)"
exit $status
