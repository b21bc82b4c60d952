# Shared by the benchmark scripts: the tools they need, the release
# build, the plain-copy program, the standard packet sets in the cache and
# the timing of one command. Sourced with `script`, `repo` and `tools` set.
#
# `area_format` (squish, the default, or jam) is the format of the areas
# of the nodes that make_node makes and that check_node reads; a script
# may change it between nodes.

die() {
  echo "$script: $*" >&2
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
physcopy=$bin/physcopy
if [ ! -x "$physcopy" ] || [ "$tools/physcopy.c" -nt "$physcopy" ]; then
  cc -O2 -o "$physcopy" "$tools/physcopy.c"
fi
area_format=squish

cache=$repo/build/bench-toss
mkdir -p "$cache/sets"
scratch=$(mktemp -d "$cache/run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT TERM

# The script's own copies of the binary and the counter: a build that
# another script starts meanwhile relinks them in place (the linker makes
# the file executable only at its end), and a node must never get a copy
# of one half written.
cp -p "$bin/kelvane" "$bin/base_count" "$scratch/"
kelvane=$scratch/kelvane
counter=$scratch/base_count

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
# `prefix` is the start of the checksum the set must have ("" for a set
# that is not one of the standard ones); `dupes` the fraction of dupes
# (default 0.05, as in the standard sets).
ensure_set() {
  local name=$1 messages=$2 areas=$3 packets=$4 order=$5 prefix=$6 dupes=${7:-0.05}
  local dir=$cache/sets/$name
  if [ ! -f "$dir/manifest.json" ]; then
    echo "Generating $name"
    rm -rf "$dir" "$dir.tmp"
    local extra=()
    [ "$order" = - ] || extra=("$order")
    python3 "$tools/genpkt.py" --out "$dir.tmp/pkt" --packets "$packets" \
      --messages "$messages" --areas "$areas" --size 1024 --dupes "$dupes" --seed 1 \
      "${extra[@]}" --manifest "$dir.tmp/manifest.json"
    mv "$dir.tmp" "$dir"
  fi
  verify_set "$dir" "$prefix" || die "set $name in $dir is not the standard set; remove $dir to regenerate it"
}

# Prints the set's areas, one "<tag> <unique messages> <base>" line each;
# <base> is the area's base (its path without extension) relative to the
# node directory.
manifest_areas() {
  python3 - "$1" <<'EOF'
import json, sys
man = json.load(open(sys.argv[1]))
for tag in sorted(man["areas"]):
    print(tag, man["areas"][tag]["unique"], "msgbase/" + tag.lower().replace(".", "_"))
EOF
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

# Checks a --format value: squish, jam or both; sets `formats` to the
# list it names.
read_format() {
  case $1 in
    squish | jam) formats=("$1") ;;
    both) formats=(squish jam) ;;
    *) echo "$script: --format wants squish, jam or both" >&2; exit 2 ;;
  esac
}

# The option of an area line that keeps the area in `area_format`.
format_option() {
  [ "$area_format" = jam ] && printf ' %s' '-$J'
  return 0
}

# A fresh node directory for one toss of the set: the binary, kelvane.cfg,
# an empty compress.cfg, and the set's packets in the inbound. Every area
# is linked to `links` (default: the sender 2:5020/1 only); further
# arguments are more configuration lines. Every area line, BadArea and
# DupeArea included, keeps its area in `area_format`.
make_node() {
  local node=$1 set=$2 links=${3:-2:5020/1} ring=512 tag unique base link opt
  shift $(($# < 3 ? $# : 3))
  mkdir -p "$node"/{in,work,out,msgbase,netmail}
  cp "$kelvane" "$node/kelvane"
  while read -r _ unique _; do
    [ "$unique" -le "$ring" ] || ring=$unique
  done <"$set/areas.txt"
  [ "$ring" -le 65535 ] || die "an area of $set holds more messages than a dupe ring"
  opt=$(format_option)
  {
    printf '%s\n' "Address 2:5020/100" "LogFile kelvane.log" "LogLevel 5" "Outbound out" \
      "WorkDir work/" "Inbound in/" "Duplicates $ring" "NetArea NETMAIL netmail/" \
      "BadArea BAD msgbase/bad$opt" "DupeArea DUPES msgbase/dupes$opt" "$@"
    for link in $links; do echo "Link $link"; done
    while read -r tag _ base; do
      echo "EchoArea $tag $base$opt $links"
    done <"$set/areas.txt"
  } >"$node/kelvane.cfg"
  : >"$node/compress.cfg"
  cp -p "$set/pkt/"*.pkt "$node/in/"
}

# Shows what a failed toss left behind and stops.
toss_failed() {
  local node=$1
  shift
  echo "$script: $*" >&2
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
# the netmail directory the netmail; every base is one of `area_format`
# and reads back.
check_node() {
  local node=$1 set=$2 left tag base
  left=$(find "$node/in" -mindepth 1 -printf "%f ")
  [ -z "$left" ] || toss_failed "$node" "files left in the inbound: $left"
  local args=(BAD "$node/msgbase/bad" DUPES "$node/msgbase/dupes")
  while read -r tag _ base; do
    args+=("$tag" "$node/$base")
  done <"$set/areas.txt"
  local jam=()
  [ "$area_format" = jam ] && jam=(--jam)
  "$counter" "${jam[@]}" "${args[@]}" >"$scratch/counts.txt" 2>"$scratch/count-problems.txt" ||
    toss_failed "$node" "a base does not read back:
$(head -n 20 "$scratch/count-problems.txt")"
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

