#!/usr/bin/env bash
# Area maintenance benchmark: PURGE of 100 areas of 2 000 messages down to
# 1 000 per area, LINK and LINKF of the purged areas, and the same 200 000
# messages in 10 areas of 20 000, each compared with the plain copy of the
# bytes the purge keeps (physcopy of the benchmark tools). Each benchmark
# runs in a process of its own, so that its peak memory is its own. See
# bench/README.md.
#
#   bash bench/maint.sh
#
# The plain-copy program is taken from the directory named by
# KELVANE_BENCH_TOOLS (default: ../shared/bench beside the repository); the
# sets are kept in KELVANE_MAINT_DIR (default: build/bench-maint).
set -euo pipefail
export LC_ALL=C

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
[ -f "$tools/physcopy.c" ] || { echo "maint.sh: $tools/physcopy.c not found" >&2; exit 1; }
for c in python3 cc; do
  command -v "$c" >/dev/null || { echo "maint.sh: $c is missing" >&2; exit 1; }
done

cd "$repo"
bash scripts/build.sh bench maint_bench >/dev/null
bin=$repo/build/bench
export KELVANE_PHYSCOPY=$bin/physcopy
if [ ! -x "$KELVANE_PHYSCOPY" ] || [ "$tools/physcopy.c" -nt "$KELVANE_PHYSCOPY" ]; then
  cc -O2 -o "$KELVANE_PHYSCOPY" "$tools/physcopy.c"
fi
export KELVANE_MAINT_DIR=${KELVANE_MAINT_DIR:-$repo/build/bench-maint}
mkdir -p "$KELVANE_MAINT_DIR"
out=$KELVANE_MAINT_DIR/results
rm -rf "$out"
mkdir -p "$out"

"$bin/maint_bench" --benchmark_filter='^BM_Prepare/' >/dev/null
for b in Purge Link LinkF PlainCopy; do
  for set in 100/2000 10/20000; do
    "$bin/maint_bench" --benchmark_filter="^BM_$b/$set/" --benchmark_format=json \
      --benchmark_out="$out/$b-${set/\//x}.json" >/dev/null
  done
done

python3 - "$out" <<'PY'
import glob, json, os, sys
best, rss, kept = {}, {}, {}
for f in glob.glob(os.path.join(sys.argv[1], "*.json")):
    for b in json.load(open(f))["benchmarks"]:
        if b.get("run_type") != "iteration":
            continue
        name, areas, msgs = b["run_name"].split("/")[:3]
        key = (name[3:], f"{areas}x{msgs}")
        secs = b["real_time"] / 1000.0
        best[key] = min(best.get(key, secs), secs)
        rss[key] = max(rss.get(key, 0), b.get("peak_rss_kb", 0))
        kept[key[1]] = b.get("kept_bytes", 0)
print(f"{'set':10} {'command':8} {'seconds':>8} {'copy s':>8} {'ratio':>6} {'peak RSS':>9} {'kept':>9}")
for s in ("100x2000", "10x20000"):
    copy = best.get(("PlainCopy", s))
    for cmd, label in (("Purge", "PURGE"), ("Link", "LINK"), ("LinkF", "LINKF")):
        t = best.get((cmd, s))
        if t is None or copy is None:
            continue
        print(f"{s:10} {label:8} {t:8.3f} {copy:8.3f} {t / copy:6.2f} "
              f"{rss[(cmd, s)] / 1024:7.1f} MB {kept[s] / 1048576:6.1f} MB")
PY
