#!/usr/bin/env bash
# Whole-program toss benchmark: times a real "kelvane IN" on the standard
# packet sets into Squish areas and into JAM areas, against the plain-copy
# limit measured in the same rounds; checks that every message landed
# exactly once, and that the JAM toss keeps within its limits beside the
# Squish toss (time and peak memory). See bench/README.md.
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
The exit status is 3 when every toss was right but a limit was missed (the
JAM toss slower than 1.5 times the Squish toss, or a peak RSS over 16 MB).
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
script=toss.sh
# shellcheck source=bench/options.sh
source "$repo/bench/options.sh"
read_options "$@"
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"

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

# The limits of the toss: the JAM toss's best time within this many times
# the Squish toss of the same set in the same rounds, and the peak resident
# memory of either format within the toss's bound.
jam_limit=1.5
rss_limit_kb=16384

# One timed toss of the set into areas of `area_format`: sets `in_s` and
# `peak_kb`, and checks the node.
toss_once() {
  local node=$scratch/node
  rm -rf "$node"
  make_node "$node" "$set"
  timed "$node" "$node/screen.txt" ./kelvane IN ||
    toss_failed "$node" "kelvane IN ($area_format) ended with status $?"
  in_s=$elapsed
  check_node "$node" "$set"
  rm -rf "$node"
}

# The smaller of two times ("" is none yet).
best_of() {
  awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'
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

  echo "Tossing $name ($messages messages, $runs runs, into Squish and into JAM areas)"
  best_copy=""
  declare -A best=([squish]="" [jam]="") peak=([squish]=0 [jam]=0)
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
    best_copy=$(best_of "$copy_s" "$best_copy")

    # The formats take turns at going first, so that neither always runs
    # after the other's writes.
    turn=(squish jam)
    [ $((run % 2)) = 1 ] || turn=(jam squish)
    line="  run $run: plain copy ${copy_s}s"
    for area_format in "${turn[@]}"; do
      toss_once
      [ "$peak_kb" -le "${peak[$area_format]}" ] || peak[$area_format]=$peak_kb
      best[$area_format]=$(best_of "$in_s" "${best[$area_format]}")
      line+=", IN $area_format ${in_s}s"
    done
    echo "$line"
  done

  # System calls in a run of their own per format: tracing slows the toss
  # down. The summaries (calls per system call) stay in the cache
  # directory: strace-<set>.txt for Squish, strace-<set>-jam.txt for JAM.
  for area_format in squish jam; do
    node=$scratch/node
    rm -rf "$node"
    make_node "$node" "$set"
    summary=$cache/strace-$name.txt
    [ "$area_format" = squish ] || summary=$cache/strace-$name-$area_format.txt
    (cd "$node" && strace -f -c -o "$summary" ./kelvane IN) >"$node/screen.txt" 2>&1 ||
      toss_failed "$node" "kelvane IN ($area_format) under strace ended with status $?"
    check_node "$node" "$set"
    rm -rf "$node"
    calls=$(awk '$NF == "total" { print $4 }' "$summary")
    [ -n "$calls" ] || die "no total line in the strace summary $summary"
    echo "$name $messages $best_copy $area_format ${best[$area_format]} ${peak[$area_format]} $calls" \
      >>"$results"
  done
  area_format=squish
done

status=0
python3 - "$results" "$runs" "$json" "$jam_limit" "$rss_limit_kb" <<'EOF' || status=$?
import json, sys
results, runs, json_out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
jam_limit, rss_limit_kb = float(sys.argv[4]), int(sys.argv[5])

# One entry per set: the Squish figures at its top level, the JAM figures
# under "jam" with their ratio to the Squish toss.
rows, by_name = [], {}
for line in open(results):
    name, messages, copy_s, fmt, in_s, peak_kb, calls = line.split()
    messages, copy_s, in_s, calls = int(messages), float(copy_s), float(in_s), int(calls)
    f = {"in_seconds": in_s, "ratio": round(in_s / copy_s, 2), "peak_rss_kb": int(peak_kb),
         "syscalls": calls, "syscalls_per_message": round(calls / messages, 2)}
    if name not in by_name:
        by_name[name] = {"set": name, "messages": messages, "physcopy_seconds": copy_s}
        rows.append(by_name[name])
    if fmt == "squish":
        by_name[name].update(f)
    else:
        by_name[name]["jam"] = f
for r in rows:
    r["jam"]["jam_to_squish"] = round(r["jam"]["in_seconds"] / r["in_seconds"], 2)

print()
print("%-18s %-6s %8s %8s %9s %7s %7s %10s %13s" % (
    "set", "format", "messages", "IN s", "copy s", "ratio", "JAM/Sq", "peak RSS", "syscalls/msg"))
for r in rows:
    for fmt, f in (("Squish", r), ("JAM", r["jam"])):
        print("%-18s %-6s %8d %8.3f %9.3f %7.1f %7s %7.1f MB %13.2f" % (
            r["set"], fmt, r["messages"], f["in_seconds"], r["physcopy_seconds"], f["ratio"],
            "%.2f" % f["jam_to_squish"] if fmt == "JAM" else "", f["peak_rss_kb"] / 1024,
            f["syscalls_per_message"]))
print("(best of %d runs each; ratio = IN / plain copy; JAM/Sq = JAM IN / Squish IN)" % runs)

# How the time grows with ten times the mail over ten times the areas: each
# large set against the small set of the same order, for IN into either
# format and for the plain copy of the same bytes measured in the same
# rounds.
scaling = []
for r in rows:
    small = by_name.get(r["set"].replace("w200k-", "w20k-"))
    if small is None or small is r:
        continue
    scaling.append({"sets": "%s / %s" % (r["set"], small["set"]),
                    "in": round(r["in_seconds"] / small["in_seconds"], 2),
                    "in_jam": round(r["jam"]["in_seconds"] / small["jam"]["in_seconds"], 2),
                    "physcopy": round(r["physcopy_seconds"] / small["physcopy_seconds"], 2)})
if scaling:
    print()
    print("%-36s %9s %7s %11s" % ("scaling", "IN Squish", "IN JAM", "plain copy"))
    for c in scaling:
        print("%-36s %8.1fx %6.1fx %10.1fx" % (c["sets"], c["in"], c["in_jam"], c["physcopy"]))

checks = []
for r in rows:
    checks.append({"set": r["set"], "check": "JAM/Squish time", "value": r["jam"]["jam_to_squish"],
                   "limit": jam_limit})
    for fmt, f in (("Squish", r), ("JAM", r["jam"])):
        checks.append({"set": r["set"], "check": "%s peak RSS KB" % fmt,
                       "value": f["peak_rss_kb"], "limit": rss_limit_kb})
for c in checks:
    c["met"] = c["value"] <= c["limit"]
print()
print("limits:")
for c in checks:
    print("  %-18s %-18s %7s <= %-6s %s" % (c["set"], c["check"], c["value"], c["limit"],
                                            "met" if c["met"] else "NOT MET"))
if json_out:
    with open(json_out, "w") as f:
        json.dump({"runs": runs, "sets": rows, "scaling": scaling, "checks": checks}, f, indent=1)
        f.write("\n")
sys.exit(0 if all(c["met"] for c in checks) else 3)
EOF
exit $status
