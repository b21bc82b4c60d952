#!/usr/bin/env bash
# Whole-program outbound benchmark: a real "kelvane OUT", "kelvane IN OUT"
# and "kelvane PACK", each timed against the plain-copy limit measured in
# the same run on the bytes it handles, with peak memory, and each checked
# for every message. See bench/README.md.
#
#   bash bench/outbound.sh [--large] [--runs N] [--json FILE]
#
# The packet generator and the plain-copy program are taken from the
# directory named by KELVANE_BENCH_TOOLS (default: ../shared/bench beside
# the repository).
set -euo pipefail
export LC_ALL=C

usage() {
  cat <<'EOF'
usage: bash bench/outbound.sh [--large] [--runs N] [--json FILE]
  --large      also the 200 000-message sets over 1 000 areas (peak memory stays flat)
  --runs N     timed runs per workload and program; the best one counts (default 3)
  --json FILE  write the results as JSON to FILE as well
EOF
}

repo=$(cd "$(dirname "$0")/.." && pwd)
tools=${KELVANE_BENCH_TOOLS:-$repo/../shared/bench}
script=outbound.sh
# shellcheck source=bench/options.sh
source "$repo/bench/options.sh"
read_options "$@"
# shellcheck source=bench/common.sh
source "$repo/bench/common.sh"
for c in zip unzip; do
  command -v "$c" >/dev/null || die "$c is missing (bash scripts/setup.sh installs it)"
done

# Reads every ".out" packet of a directory strictly (header, packed
# messages, the terminator as the last bytes) and prints one line
# "<destination> <messages>" per destination, then "bytes <total>".
count_packets() {
  python3 - "$1" <<'EOF'
import collections, os, struct, sys
d = sys.argv[1]
count, total = collections.Counter(), 0
for name in sorted(os.listdir(d)):
    if not name.endswith(".out"):
        continue
    b = open(os.path.join(d, name), "rb").read()
    total += len(b)
    if len(b) < 60:
        sys.exit("%s is too short for a packet" % name)
    u16 = lambda off: struct.unpack_from("<H", b, off)[0]
    dest = "%d:%d/%d.%d" % (u16(36), u16(22), u16(2), u16(52))
    pos = 58
    while b[pos:pos + 2] != b"\0\0":
        if u16(pos) != 2:
            sys.exit("%s: no packed message at offset %d" % (name, pos))
        pos += 34
        for _ in range(4):
            pos = b.index(b"\0", pos) + 1
        count[dest] += 1
    if pos + 2 != len(b):
        sys.exit("%s: bytes after the terminator" % name)
for dest in sorted(count):
    print(dest, count[dest])
print("bytes", total)
EOF
}

# Checks that every link of `links` got `expected` messages in the packets
# of `dir`, and no other destination got any; prints the bytes written.
check_sent() {
  local node=$1 dir=$2 expected=$3 links=$4 dest n bytes=0 seen=""
  count_packets "$dir" >"$scratch/sent.txt" || toss_failed "$node" "a packet does not read back"
  while read -r dest n; do
    if [ "$dest" = bytes ]; then
      bytes=$n
      continue
    fi
    case " $links " in
      *" ${dest%.0} "*) ;;
      *) toss_failed "$node" "$n messages went to $dest, which is no link of the areas" ;;
    esac
    [ "$n" = "$expected" ] || toss_failed "$node" "$dest got $n messages, expected $expected"
    seen="$seen ${dest%.0}"
  done <"$scratch/sent.txt"
  [ "$(echo $seen | wc -w)" = "$(echo $links | wc -w)" ] ||
    toss_failed "$node" "messages went to$seen only; the links are $links"
  echo "$bytes"
}

# The messages of a set that go into echo areas (the dupes stay behind).
unique_echomail() {
  python3 -c 'import json, sys; m = json.load(open(sys.argv[1])); print(sum(a["unique"] for a in m["areas"].values()))' "$1"
}

# Runs physcopy of `indir` into `nfiles` files; sets `copy_s`.
plain_copy() {
  local indir=$1 nfiles=$2 expect=$3
  local out=$scratch/copy
  rm -rf "$out"
  mkdir -p "$out"
  timed "$scratch" "$scratch/copy.txt" "$physcopy" "$indir" "$out" "$nfiles" 1024 ||
    die "physcopy failed: $(cat "$scratch/copy.txt")"
  [ "$(head -n 1 "$scratch/copy.txt")" = "$expect bytes" ] ||
    die "physcopy copied $(head -n 1 "$scratch/copy.txt"), expected $expect bytes"
  copy_s=$elapsed
  rm -rf "$out"
}

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

results=$scratch/results.txt
forwarding=$scratch/forwarding.txt
: >"$results"
: >"$forwarding"

# ---- OUT: 20 000 new messages over 100 areas to three links each.
# A toss without OUT stores the set (no dupes) in areas linked to /2, /3
# and /4 (the sender /1 is no link, Secure is off); OUT then exports every
# message three times. With --large the same for 200 000 messages.
out_links="2:5020/2 2:5020/3 2:5020/4"
out_sets=("out20k 20000 100 40")
[ $large = 0 ] || out_sets+=("out200k 200000 1000 400")
for entry in "${out_sets[@]}"; do
  read -r name messages areas packets <<<"$entry"
  ensure_set "$name" "$messages" "$areas" "$packets" - "" 0
  set=$cache/sets/$name
  manifest_areas "$set/manifest.json" >"$set/areas.txt"
  expected=$(unique_echomail "$set/manifest.json")
  base=$scratch/out-base
  rm -rf "$base"
  make_node "$base" "$set" "$out_links"
  (cd "$base" && ./kelvane IN) >"$base/screen.txt" 2>&1 ||
    toss_failed "$base" "kelvane IN ended with status $?"
  check_node "$base" "$set"
  rm -f "$base/kelvane.log"
  echo "OUT of $expected messages to 3 links ($runs runs)"
  best_run="" best_copy="" peak=0
  for run in $(seq "$runs"); do
    node=$scratch/node
    rm -rf "$node"
    cp -a "$base" "$node"
    timed "$node" "$node/screen.txt" ./kelvane OUT ||
      toss_failed "$node" "kelvane OUT ended with status $?"
    run_s=$elapsed
    [ "$peak_kb" -le "$peak" ] || peak=$peak_kb
    bytes=$(check_sent "$node" "$node/out.sq" "$expected" "$out_links")
    plain_copy "$node/out.sq" 3 "$bytes"
    rm -rf "$node"
    echo "  run $run: OUT ${run_s}s, plain copy of the ${bytes} bytes written ${copy_s}s"
    best_run=$(best "$run_s" "$best_run")
    best_copy=$(best "$copy_s" "$best_copy")
  done
  rm -rf "$base"
  echo "OUT-3-links-${name#out} $expected $best_run $best_copy $peak $bytes" >>"$results"
done

# System calls of one untimed run of `command` (words) in a fresh node of
# `set` with `links`, or in a copy of the node `base` when given: prints
# the total from strace's summary.
count_calls() {
  local set=$1 links=$2 command=$3 base=${4:-} node=$scratch/strace-node calls
  rm -rf "$node"
  if [ -n "$base" ]; then
    cp -a "$base" "$node"
  else
    make_node "$node" "$set" "$links" "BinkMode" "DefaultPacker ZIP"
  fi
  # shellcheck disable=SC2086
  (cd "$node" && strace -f -c -o "$scratch/strace.txt" ./kelvane $command) >"$node/screen.txt" 2>&1 ||
    toss_failed "$node" "kelvane $command under strace ended with status $?"
  rm -rf "$node"
  calls=$(awk '$NF == "total" { print $4 }' "$scratch/strace.txt")
  [ -n "$calls" ] || die "no total line in the strace summary"
  echo "$calls"
}

# ---- Forwarding, per standard set: the toss alone (IN), the toss with
# forwarding (IN OUT) and the export of the same messages after a plain
# toss (OUT), every area linked to the feeding node 2:5020/1 and one
# downlink 2:5020/2; then IN OUT with five downlinks (/2 to /6), every
# message forwarded five times. Each is checked: the node as toss.sh checks
# it, the packets read back with every message once per downlink.
one_link="2:5020/1 2:5020/2"
five_links="2:5020/1 2:5020/2 2:5020/3 2:5020/4 2:5020/5 2:5020/6"
fwd_sets=("w20k-grouped 20000 100 40 - 98bab4c0" "w20k-interleaved 20000 100 40 --interleave 96f65706")
[ $large = 0 ] || fwd_sets+=("w200k-grouped 200000 1000 400 - a204d824"
  "w200k-interleaved 200000 1000 400 --interleave 52eff07e")
for entry in "${fwd_sets[@]}"; do
  read -r name messages areas packets order prefix <<<"$entry"
  ensure_set "$name" "$messages" "$areas" "$packets" "$order" "$prefix"
  set=$cache/sets/$name
  manifest_areas "$set/manifest.json" >"$set/areas.txt"
  expected=$(unique_echomail "$set/manifest.json")
  in_bytes=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["bytes"])' \
    "$set/manifest.json")
  echo "IN, IN OUT and OUT of $name ($runs runs)"
  declare -A fastest=() peak=() bytes=()
  for run in $(seq "$runs"); do
    for form in IN IN-OUT IN-OUT-5; do
      node=$scratch/node
      rm -rf "$node"
      links=$one_link
      [ $form = IN-OUT-5 ] && links=$five_links
      make_node "$node" "$set" "$links" "BinkMode" "DefaultPacker ZIP"
      command=IN
      [ $form = IN ] || command="IN OUT"
      # shellcheck disable=SC2086
      timed "$node" "$node/screen.txt" ./kelvane $command ||
        toss_failed "$node" "kelvane $command ended with status $?"
      fastest[$form]=$(best "$elapsed" "${fastest[$form]:-}")
      [ "$peak_kb" -le "${peak[$form]:-0}" ] || peak[$form]=$peak_kb
      check_node "$node" "$set"
      if [ $form = IN ]; then
        bytes[$form]=$in_bytes
        # The tossed node is where OUT starts from.
        rm -rf "$scratch/out-base"
        mv "$node" "$scratch/out-base"
        rm -f "$scratch/out-base/kelvane.log"
      else
        bytes[$form]=$(check_sent "$node" "$node/out.sq" "$expected" "${links#2:5020/1 }")
        if [ "$run" = "$runs" ] && [ $form = IN-OUT ] && [ "$name" = w20k-grouped ]; then
          rm -rf "$scratch/pack-base"
          mv "$node" "$scratch/pack-base"
          pack_bytes=${bytes[$form]}
        fi
      fi
      rm -rf "$node"
    done
    node=$scratch/node
    rm -rf "$node"
    cp -a "$scratch/out-base" "$node"
    timed "$node" "$node/screen.txt" ./kelvane OUT || toss_failed "$node" "kelvane OUT ended with status $?"
    fastest[OUT]=$(best "$elapsed" "${fastest[OUT]:-}")
    [ "$peak_kb" -le "${peak[OUT]:-0}" ] || peak[OUT]=$peak_kb
    bytes[OUT]=$(check_sent "$node" "$node/out.sq" "$expected" "2:5020/2")
    plain_copy "$node/out.sq" 1 "${bytes[OUT]}"
    fastest[copy-OUT]=$(best "$copy_s" "${fastest[copy-OUT]:-}")
    rm -rf "$node"
    plain_copy "$set/pkt" "$areas" "$in_bytes"
    fastest[copy]=$(best "$copy_s" "${fastest[copy]:-}")
    echo "  run $run: IN ${fastest[IN]}s, IN OUT ${fastest[IN-OUT]}s, OUT ${fastest[OUT]}s," \
      "IN OUT to 5 links ${fastest[IN-OUT-5]}s (best so far); plain copy ${fastest[copy]}s"
  done
  calls_out=$(count_calls "$set" "$one_link" OUT "$scratch/out-base")
  rm -rf "$scratch/out-base"
  calls_in=$(count_calls "$set" "$one_link" IN)
  calls_inout=$(count_calls "$set" "$one_link" "IN OUT")
  calls_inout5=$(count_calls "$set" "$five_links" "IN OUT")
  # workload set messages seconds in_seconds copy_seconds peak_kb bytes calls
  {
    echo "IN $name $messages ${fastest[IN]} ${fastest[IN]} ${fastest[copy]} ${peak[IN]} ${bytes[IN]} $calls_in"
    echo "IN-OUT $name $messages ${fastest[IN-OUT]} ${fastest[IN]} ${fastest[copy]} ${peak[IN-OUT]}" \
      "${bytes[IN-OUT]} $calls_inout"
    echo "OUT $name $expected ${fastest[OUT]} ${fastest[IN]} ${fastest[copy-OUT]} ${peak[OUT]} ${bytes[OUT]} $calls_out"
    echo "IN-OUT-5-links $name $messages ${fastest[IN-OUT-5]} ${fastest[IN]} ${fastest[copy]}" \
      "${peak[IN-OUT-5]} ${bytes[IN-OUT-5]} $calls_inout5"
  } >>"$forwarding"
  unset fastest peak bytes
done

pack_base=$scratch/pack-base
cp "$repo/example/node/compress.cfg" "$pack_base/compress.cfg"
rm -f "$pack_base/kelvane.log"
echo "PACK of the IN OUT result ($pack_bytes bytes of packets, $runs runs)"
best_run="" best_copy="" peak=0
for run in $(seq "$runs"); do
  node=$scratch/node
  rm -rf "$node"
  cp -a "$pack_base" "$node"
  timed "$node" "$node/screen.txt" ./kelvane PACK || toss_failed "$node" "kelvane PACK ended with status $?"
  run_s=$elapsed
  [ "$peak_kb" -le "$peak" ] || peak=$peak_kb
  left=$(find "$node/out.sq" -name '*.out' -o -name '*.pkt' | wc -l)
  [ "$left" = 0 ] || toss_failed "$node" "$left packets were not bundled"
  for flo in 139c0002.flo; do
    [ -s "$node/out/$flo" ] || toss_failed "$node" "no flow file $flo"
    while IFS= read -r line; do
      bundle=${line#^}
      bundle=${bundle%$'\r'}
      unzip -tqq "$bundle" >/dev/null || toss_failed "$node" "bundle $bundle does not test"
    done <"$node/out/$flo"
  done
  plain_copy "$pack_base/out.sq" 1 "$pack_bytes"
  rm -rf "$node"
  echo "  run $run: PACK ${run_s}s, plain copy of the ${pack_bytes} bytes packed ${copy_s}s"
  best_run=$(best "$run_s" "$best_run")
  best_copy=$(best "$copy_s" "$best_copy")
done
echo "PACK-zip - $best_run $best_copy $peak $pack_bytes" >>"$results"

python3 - "$results" "$forwarding" "$runs" "$json" <<'EOF'
import json, sys
results, forwarding, runs, json_path = sys.argv[1:5]
fwd = []
for line in open(forwarding):
    form, set_, messages, run_s, in_s, copy_s, peak_kb, bytes_, calls = line.split()
    run_s, in_s, copy_s = float(run_s), float(in_s), float(copy_s)
    fwd.append({"workload": form, "set": set_, "messages": int(messages), "seconds": run_s,
                "in_seconds": in_s, "ratio_to_in": round(run_s / in_s, 2),
                "physcopy_seconds": copy_s, "ratio": round(run_s / copy_s, 2),
                "peak_rss_kb": int(peak_kb), "bytes": int(bytes_),
                "syscalls": None if calls == "-" else int(calls),
                "syscalls_per_message": None if calls == "-" else round(int(calls) / int(messages), 2)})
rows = []
for line in open(results):
    name, messages, run_s, copy_s, peak_kb, bytes_ = line.split()
    run_s, copy_s = float(run_s), float(copy_s)
    rows.append({"workload": name, "messages": None if messages == "-" else int(messages),
                 "seconds": run_s, "physcopy_seconds": copy_s,
                 "ratio": round(run_s / copy_s, 2), "peak_rss_kb": int(peak_kb),
                 "bytes": int(bytes_)})
print()
print("%-16s %-18s %8s %7s %5s %7s %6s %9s %9s %10s" % (
    "workload", "set", "messages", "s", "/IN", "copy s", "/copy", "calls/msg", "peak RSS",
    "bytes"))
for r in fwd:
    calls = "-" if r["syscalls_per_message"] is None else "%.2f" % r["syscalls_per_message"]
    print("%-16s %-18s %8d %7.3f %5.2f %7.3f %6.2f %9s %6.1f MB %10d" % (
        r["workload"], r["set"], r["messages"], r["seconds"], r["ratio_to_in"],
        r["physcopy_seconds"], r["ratio"], calls, r["peak_rss_kb"] / 1024, r["bytes"]))
print("(best of %s runs each; /IN: to the toss alone of the same set in the same run; /copy: to "
      "the plain copy of the set's packets, for OUT of the packets OUT wrote; calls/msg: system "
      "calls of a whole run per message, from one run under strace)" % runs)
print()
print("%-22s %8s %8s %9s %7s %10s %12s" % ("workload", "messages", "s", "copy s", "ratio",
                                           "peak RSS", "bytes"))
for r in rows:
    print("%-22s %8s %8.3f %9.3f %7.1f %7.1f MB %12d" % (
        r["workload"], r["messages"] or "-", r["seconds"], r["physcopy_seconds"], r["ratio"],
        r["peak_rss_kb"] / 1024, r["bytes"]))
print("(best of %s runs each; ratio = kelvane / plain copy; bytes: written by OUT, "
      "packed by PACK)" % runs)
if json_path:
    with open(json_path, "w") as f:
        json.dump({"runs": int(runs), "forwarding": fwd, "workloads": rows}, f, indent=1)
        f.write("\n")
EOF
