#!/usr/bin/env bash
# Whole-program toss benchmark: times a real "kelvane IN" on the standard
# packet sets against the plain-copy limit measured in the same run, and
# checks that every message landed exactly once. See bench/README.md.
#
#   bash bench/toss.sh [--large] [--runs N] [--json FILE]
#
# The packet generator and the plain-copy program are taken from the
# directory named by KELVANE_BENCH_TOOLS (default: ../shared/bench beside
# the repository).
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: bash bench/toss.sh [--large] [--runs N] [--json FILE]
  --large      also run the 200 000-message sets (1 000 areas, 400 packets)
  --runs N     timed runs per set and program; the best one counts (default 3)
  --json FILE  write the results as JSON to FILE as well
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
large=0
runs=3
json=""
while [ $# -gt 0 ]; do
  case $1 in
    --large) large=1 ;;
    --runs)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      runs=$2
      shift
      ;;
    --json)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      json=$2
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *)
      usage >&2
      exit 2
      ;;
  esac
  shift
done
case $runs in '' | *[!0-9]* | 0)
  echo "toss.sh: --runs wants a positive number" >&2
  exit 2
  ;;
esac
[ -z "$json" ] || json=$(cd "$(dirname "$json")" && pwd)/$(basename "$json")

die() {
  echo "toss.sh: $*" >&2
  exit 1
}

for f in genpkt.py physcopy.c; do
  [ -f "$tools/$f" ] || die "$tools/$f not found (set KELVANE_BENCH_TOOLS)"
done
for c in python3 cc strace /usr/bin/time; do
  command -v "$c" >/dev/null || die "$c is missing (bash scripts/setup.sh installs it)"
done

cd "$repo"
bash scripts/build.sh release
bin=$repo/build/release
kelvane=$bin/kelvane
counter=$bin/squish_count
physcopy=$bin/physcopy
if [ ! -x "$physcopy" ] || [ "$tools/physcopy.c" -nt "$physcopy" ]; then
  cc -O2 -o "$physcopy" "$tools/physcopy.c"
fi

cache=$repo/build/bench-toss
mkdir -p "$cache/sets"
scratch=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# The standard sets: name, messages, areas, packets, order flag, and the
# start of the SHA-256 over their packets that the generator's README gives.
sets=(
  "w20k-grouped 20000 100 40 - 98bab4c0"
  "w20k-interleaved 20000 100 40 --interleave 96f65706"
)
if [ $large = 1 ]; then
  sets+=(
    "w200k-grouped 200000 1000 400 - a204d824"
    "w200k-interleaved 200000 1000 400 --interleave 52eff07e"
  )
fi

# Checks a set directory: its manifest's checksum starts with the expected
# prefix, and the packets on disk are exactly those the manifest lists,
# with that checksum.
verify_set() {
  python3 - "$1" "$2" <<'EOF'
import hashlib, json, os, sys
d, prefix = sys.argv[1], sys.argv[2]
man = json.load(open(os.path.join(d, "manifest.json")))
if not man["sha256"].startswith(prefix):
    sys.exit("manifest of %s has sha256 %s, expected %s..." % (d, man["sha256"], prefix))
names = sorted(f for f in os.listdir(os.path.join(d, "pkt")))
if names != sorted(man["packets"]):
    sys.exit("the packets in %s/pkt differ from the manifest's list" % d)
sha = hashlib.sha256()
for name in man["packets"]:
    with open(os.path.join(d, "pkt", name), "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            sha.update(block)
if sha.hexdigest() != man["sha256"]:
    sys.exit("the packets in %s/pkt do not match the manifest's sha256" % d)
EOF
}

# Makes the set in the cache when it is missing (in a temporary directory
# first, so that an interrupted generation leaves no half set behind).
ensure_set() {
  local name=$1 messages=$2 areas=$3 packets=$4 order=$5 prefix=$6
  local dir=$cache/sets/$name
  if [ ! -f "$dir/manifest.json" ]; then
    echo "Generating $name"
    rm -rf "$dir" "$dir.tmp"
    local extra=()
    [ "$order" = - ] || extra=("$order")
    python3 "$tools/genpkt.py" --out "$dir.tmp/pkt" --packets "$packets" \
      --messages "$messages" --areas "$areas" --size 1024 --dupes 0.05 --seed 1 \
      "${extra[@]}" --manifest "$dir.tmp/manifest.json"
    mv "$dir.tmp" "$dir"
  fi
  verify_set "$dir" "$prefix" || die "set $name in $dir is not the standard set; remove $dir to regenerate it"
}

# Prints the set's areas, one "<tag> <unique messages> <base>" line each;
# <base> is the area's Squish base relative to the node directory.
manifest_areas() {
  python3 - "$1" <<'EOF'
import json, sys
man = json.load(open(sys.argv[1]))
for tag in sorted(man["areas"]):
    print(tag, man["areas"][tag]["unique"], "msgbase/" + tag.lower().replace(".", "_"))
EOF
}

# A fresh node directory for one toss of the set: the binary, kelvane.cfg,
# an empty compress.cfg, and the set's packets in the inbound.
make_node() {
  local node=$1 set=$2 ring=512 tag unique base
  mkdir -p "$node"/{in,work,out,msgbase,netmail}
  cp "$kelvane" "$node/kelvane"
  while read -r _ unique _; do
    [ "$unique" -le "$ring" ] || ring=$unique
  done <"$set/areas.txt"
  [ "$ring" -le 65535 ] || die "an area of $set holds more messages than a dupe ring"
  {
    printf '%s\n' "Address 2:5020/100" "LogFile kelvane.log" "LogLevel 5" "Outbound out" \
      "WorkDir work/" "Inbound in/" "Duplicates $ring" "NetArea NETMAIL netmail/" \
      "BadArea BAD msgbase/bad" "DupeArea DUPES msgbase/dupes" "Link 2:5020/1"
    while read -r tag _ base; do
      echo "EchoArea $tag $base 2:5020/1"
    done <"$set/areas.txt"
  } >"$node/kelvane.cfg"
  : >"$node/compress.cfg"
  cp -p "$set/pkt/"*.pkt "$node/in/"
}

# Runs a command in a directory under /usr/bin/time after flushing pending
# writes; sets `elapsed` (seconds) and `peak_kb`. Output goes to `outfile`.
# Returns the command's status.
timed() {
  local dir=$1 outfile=$2 status=0 t0 t1
  shift 2
  sync
  t0=$EPOCHREALTIME
  (cd "$dir" && exec /usr/bin/time -f %M -o "$scratch/time.out" "$@") >"$outfile" 2>&1 || status=$?
  t1=$EPOCHREALTIME
  elapsed=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", b - a }')
  peak_kb=$(tail -n 1 "$scratch/time.out")
  return $status
}

# Shows what a failed toss left behind and stops.
toss_failed() {
  local node=$1
  shift
  echo "toss.sh: $*" >&2
  if [ -f "$node/screen.txt" ]; then
    echo "--- screen" >&2
    tr '\r' '\n' <"$node/screen.txt" | grep -v '^ *$' | tail -n 10 >&2
  fi
  if [ -f "$node/kelvane.log" ]; then
    echo "--- kelvane.log" >&2
    tr -d '\r' <"$node/kelvane.log" | tail -n 20 >&2
  fi
  exit 1
}

# After a toss: the inbound is empty, every area holds each of its
# messages exactly once, DupeArea holds the dupes, BadArea nothing, and
# the netmail directory the netmail.
check_node() {
  local node=$1 set=$2 left tag base
  left=$(find "$node/in" -mindepth 1 -printf "%f ")
  [ -z "$left" ] || toss_failed "$node" "files left in the inbound: $left"
  local args=(BAD "$node/msgbase/bad" DUPES "$node/msgbase/dupes")
  while read -r tag _ base; do
    args+=("$tag" "$node/$base")
  done <"$set/areas.txt"
  "$counter" "${args[@]}" >"$scratch/counts.txt"
  local netmail
  netmail=$(find "$node/netmail" -maxdepth 1 -name '*.msg' | wc -l)
  python3 - "$set/manifest.json" "$scratch/counts.txt" "$netmail" >"$scratch/check.txt" <<'EOF' ||
import json, sys
man = json.load(open(sys.argv[1]))
counts = {}
for line in open(sys.argv[2]):
    tag, count, own = line.split()
    counts[tag] = (int(count), int(own))
bad = []
for tag, a in sorted(man["areas"].items()):
    count, own = counts[tag]
    if count != a["unique"] or own != a["unique"]:
        bad.append("%s holds %d messages, %d different ones of its own; sent %d"
                   % (tag, count, own, a["unique"]))
if counts["DUPES"][0] != man["dupes"]:
    bad.append("DupeArea holds %d messages; sent %d dupes" % (counts["DUPES"][0], man["dupes"]))
if counts["BAD"][0] != 0:
    bad.append("BadArea holds %d messages" % counts["BAD"][0])
if int(sys.argv[3]) != man["netmail"]:
    bad.append("%s netmail messages stored; sent %d" % (sys.argv[3], man["netmail"]))
print("\n".join(bad))
sys.exit(1 if bad else 0)
EOF
    toss_failed "$node" "the toss did not store every message exactly once:
$(head -n 20 "$scratch/check.txt")"
}

results=$scratch/results.txt
: >"$results"
for entry in "${sets[@]}"; do
  read -r name messages areas packets order prefix <<<"$entry"
  ensure_set "$name" "$messages" "$areas" "$packets" "$order" "$prefix"
  set=$cache/sets/$name
  manifest_areas "$set/manifest.json" >"$set/areas.txt"
  bytes=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bytes"])' \
    "$set/manifest.json")
  cat "$set/pkt/"*.pkt >/dev/null

  echo "Tossing $name ($messages messages, $runs runs)"
  best_in="" best_copy="" peak=0
  for run in $(seq "$runs"); do
    out=$scratch/copy
    rm -rf "$out"
    mkdir -p "$out"
    timed "$scratch" "$scratch/copy.txt" "$physcopy" "$set/pkt" "$out" "$areas" 1024 ||
      die "physcopy failed: $(cat "$scratch/copy.txt")"
    [ "$(head -n 1 "$scratch/copy.txt")" = "$bytes bytes" ] ||
      die "physcopy copied $(head -n 1 "$scratch/copy.txt"), the set has $bytes bytes"
    copy_s=$elapsed
    rm -rf "$out"

    node=$scratch/node
    rm -rf "$node"
    make_node "$node" "$set"
    timed "$node" "$node/screen.txt" ./kelvane IN ||
      toss_failed "$node" "kelvane IN ended with status $?"
    in_s=$elapsed
    [ "$peak_kb" -le "$peak" ] || peak=$peak_kb
    check_node "$node" "$set"
    rm -rf "$node"

    echo "  run $run: IN ${in_s}s, plain copy ${copy_s}s"
    best_in=$(awk -v a="$in_s" -v b="$best_in" 'BEGIN { print (b == "" || a < b) ? a : b }')
    best_copy=$(awk -v a="$copy_s" -v b="$best_copy" 'BEGIN { print (b == "" || a < b) ? a : b }')
  done

  # System calls in a run of their own: tracing slows the toss down. The
  # summary (calls per system call) stays in the cache directory.
  node=$scratch/node
  make_node "$node" "$set"
  summary=$cache/strace-$name.txt
  (cd "$node" && strace -f -c -o "$summary" ./kelvane IN) >"$node/screen.txt" 2>&1 ||
    toss_failed "$node" "kelvane IN under strace ended with status $?"
  check_node "$node" "$set"
  rm -rf "$node"
  calls=$(awk '$NF == "total" { print $4 }' "$summary")
  [ -n "$calls" ] || die "no total line in the strace summary"

  echo "$name $messages $best_in $best_copy $peak $calls" >>"$results"
done

python3 - "$results" "$runs" "$json" <<'EOF'
import json, sys
rows = []
for line in open(sys.argv[1]):
    name, messages, in_s, copy_s, peak_kb, calls = line.split()
    messages, in_s, copy_s = int(messages), float(in_s), float(copy_s)
    rows.append({"set": name, "messages": messages, "in_seconds": in_s,
                 "physcopy_seconds": copy_s, "ratio": round(in_s / copy_s, 2),
                 "peak_rss_kb": int(peak_kb), "syscalls": int(calls),
                 "syscalls_per_message": round(int(calls) / messages, 2)})
print()
print("%-18s %8s %8s %9s %7s %10s %13s" % ("set", "messages", "IN s", "copy s", "ratio",
                                           "peak RSS", "syscalls/msg"))
for r in rows:
    print("%-18s %8d %8.3f %9.3f %7.1f %7.1f MB %13.2f" % (
        r["set"], r["messages"], r["in_seconds"], r["physcopy_seconds"], r["ratio"],
        r["peak_rss_kb"] / 1024, r["syscalls_per_message"]))
print("(best of %s runs each; ratio = IN / plain copy)" % sys.argv[2])
if sys.argv[3]:
    with open(sys.argv[3], "w") as f:
        json.dump({"runs": int(sys.argv[2]), "sets": rows}, f, indent=1)
        f.write("\n")
EOF
