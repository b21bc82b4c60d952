#!/usr/bin/env bash
# Interrupted tosses of the whole program: "kelvane IN" on a few thousand
# messages over many areas, grouped and interleaved, is killed with
# SIGKILL before its N-th write for many N, stopped by a full disk from
# its N-th write on, and killed after random delays; then it is run again
# until it ends. Every message must then be in exactly one place: each
# area holds its own messages once, DupeArea the real dupes only, BadArea
# nothing, and every base reads back through its index. The whole check
# runs on Squish areas and on JAM areas (every area line, BadArea and
# DupeArea with -$J). See bench/README.md.
#
#   bash bench/kill.sh [--points N] [--seed S] [--format squish|jam|both]
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: bash bench/kill.sh [--points N] [--seed S] [--format F]
  --points N  interruptions per packet set and format (default 150; a third
              each of kills at a write, full disks and kills after a delay)
  --seed S    seed of the write numbers and delays (default 1)
  --format F  the areas' format: squish, jam or both (default both, Squish
              first)
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
points=150
seed=1
format=both
while [ $# -gt 0 ]; do
  case $1 in
    --points | --seed)
      [ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || { usage >&2; exit 2; }
      declare "${1#--}=$2"
      shift 2 ;;
    --format)
      [ $# -ge 2 ] || { usage >&2; exit 2; }
      format=$2
      shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; exit 2 ;;
  esac
done
[ "$points" -ge 3 ] || { echo "kill.sh: --points wants 3 or more" >&2; exit 2; }

script=kill.sh
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
read_format "$format"

# The write calls of the toss: the frames of a commit or a write ahead go
# through pwritev, indexes, headers, rings and the journal through
# pwrite64, the log, the packet spill file and the netmail through write.
write_calls=(pwritev pwrite64 write)

# Runs the toss again until it ends normally (a killed run may leave the
# next one a packet to finish; it never needs more than a few).
finish_toss() {
  local node=$1 what=$2 round
  for round in 1 2 3; do
    if (cd "$node" && ./kelvane IN) >"$node/screen.txt" 2>&1; then
      return 0
    fi
  done
  toss_failed "$node" "$what: the toss after it did not end normally"
}

# The number `i` of `count` points spread over 1..`calls`, moved by a
# seeded jitter within its step.
nth_call() {
  local i=$1 count=$2 calls=$3
  python3 -c '
import random, sys
i, count, calls, seed = map(int, sys.argv[1:])
step = max(1, calls // count)
random.seed(seed * 100003 + i)
print(min(calls, 1 + i * step + random.randrange(step)))' "$i" "$count" "$calls" "$seed"
}

# More messages than a toss keeps in memory, so that frames are written
# ahead of their commit.
sets=(
  "k8k-grouped 8000 80 16 -"
  "k8k-interleaved 8000 80 16 --interleave"
)
third=$((points / 3))
for area_format in "${formats[@]}"; do
  for entry in "${sets[@]}"; do
    read -r name messages areas packets order <<<"$entry"
    ensure_set "$name" "$messages" "$areas" "$packets" "$order" ""
    set=$cache/sets/$name
    manifest_areas "$set/manifest.json" >"$set/areas.txt"

    # An uninterrupted toss: how many write calls of each kind it makes,
    # and how long it takes.
    node=$scratch/node
    rm -rf "$node"
    make_node "$node" "$set"
    (cd "$node" && strace -f -c -o "$scratch/calls.txt" -e trace=write,pwrite64,pwritev ./kelvane IN) \
      >"$node/screen.txt" 2>&1 || toss_failed "$node" "the uninterrupted toss failed"
    check_node "$node" "$set"
    declare -A calls=()
    for c in "${write_calls[@]}"; do
      calls[$c]=$(awk -v c="$c" '$NF == c { print $4 }' "$scratch/calls.txt")
      [ -n "${calls[$c]}" ] || die "no $c calls in the uninterrupted toss of $name"
    done
    rm -rf "$node"
    make_node "$node" "$set"
    timed "$node" "$node/screen.txt" ./kelvane IN || toss_failed "$node" "the timed toss failed"
    whole=$elapsed
    rm -rf "$node"
    echo "$name ($area_format): ${calls[pwritev]} pwritev, ${calls[pwrite64]} pwrite64" \
      "and ${calls[write]} write calls, ${whole}s; $points interruptions"

    killed=0 full=0 delayed=0
    for i in $(seq 0 $((points - 1))); do
      kind=$((i % 3))
      c=${write_calls[$(((i / 3) % ${#write_calls[@]}))]}
      n=$(nth_call $((i / 3)) "$third" "${calls[$c]}")
      rm -rf "$node"
      make_node "$node" "$set"
      # (The shell's own "Killed" notices go nowhere: every kill is meant.)
      {
      case $kind in
        0)
          what="killed before $c call $n"
          (cd "$node" && strace -f -o /dev/null -e trace="$c" \
            -e inject="$c":signal=KILL:when="$n" ./kelvane IN) >"$node/screen.txt" 2>&1 || true
          killed=$((killed + 1))
          ;;
        1)
          what="disk full from $c call $n on"
          (cd "$node" && strace -f -o /dev/null -e trace="$c" \
            -e inject="$c":error=ENOSPC:when="$n"+ ./kelvane IN) >"$node/screen.txt" 2>&1 || true
          full=$((full + 1))
          ;;
        2)
          delay=$(python3 -c 'import random, sys; random.seed(int(sys.argv[1]) * 7919 + int(sys.argv[2]))
print("%.4f" % random.uniform(0, float(sys.argv[3])))' "$seed" "$i" "$whole")
          what="killed after ${delay}s"
          # Killed and reaped here: once wait returns, the run is gone and
          # holds no lock that the next run would find.
          (cd "$node" && exec ./kelvane IN) >"$node/screen.txt" 2>&1 &
          pid=$!
          sleep "$delay"
          kill -9 "$pid" 2>/dev/null || true
          wait "$pid" || true
          delayed=$((delayed + 1))
          ;;
      esac
      } 2>/dev/null
      finish_toss "$node" "$what"
      script="kill.sh ($name, $area_format, $what)" check_node "$node" "$set"
    done
    rm -rf "$node"
    echo "  every message in exactly one place after $killed kills at a write," \
      "$full full disks and $delayed kills after a delay"
  done
done
