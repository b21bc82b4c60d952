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
# How the time grows with ten times the mail over ten times the areas: each
# large set against the small set of the same order, for IN and for the
# plain copy of the same bytes measured in the same rounds.
by_name = {r["set"]: r for r in rows}
scaling = []
for r in rows:
    small = by_name.get(r["set"].replace("w200k-", "w20k-"))
    if small is None or small is r:
        continue
    scaling.append({"sets": "%s / %s" % (r["set"], small["set"]),
                    "in": round(r["in_seconds"] / small["in_seconds"], 2),
                    "physcopy": round(r["physcopy_seconds"] / small["physcopy_seconds"], 2)})
if scaling:
    print()
    print("%-36s %7s %11s" % ("scaling", "IN", "plain copy"))
    for c in scaling:
        print("%-36s %6.1fx %10.1fx" % (c["sets"], c["in"], c["physcopy"]))
if sys.argv[3]:
    with open(sys.argv[3], "w") as f:
        json.dump({"runs": int(sys.argv[2]), "sets": rows, "scaling": scaling}, f, indent=1)
        f.write("\n")
EOF
