// The Echo Manager on a large node: 1 000 or 10 000 echo areas and 200
// links. Two requests, each processed by RunServ from its *.msg file:
//   SubscribeByMask  "+AREA.000??": 100 areas, the main configuration file
//                    rewritten (new file, sync, backup, rename);
//   List             "%List": every area with its state for the link.
// Before each iteration (not timed) the configuration file is put back as
// it was and the request written anew, so that every iteration does the
// whole work. Counters: time_per_area (seconds per area: flat when the cost grows
// linearly with the number of areas), heap_peak_kb (the most heap the
// request took beyond what the run held before it), peak_rss_kb (the
// process's peak so far: run one benchmark per process with
// --benchmark_filter to read it for one case).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench_util.h"
#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "ftn/msg_format.h"
#include "manager/manager.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "outbound/packets.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run/text.h"
#include "run_parts.h"

namespace {

// Heap in use and its peak, kept by the global allocation functions below.
std::atomic<int64_t> g_heap{0};
std::atomic<int64_t> g_heap_peak{0};

void Count(int64_t delta) {
  const int64_t now = g_heap.fetch_add(delta) + delta;
  int64_t peak = g_heap_peak.load();
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  Count(static_cast<int64_t>(malloc_usable_size(p)));
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Count(-static_cast<int64_t>(malloc_usable_size(p)));
  std::free(p);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace {

using namespace kv;

constexpr int kLinks = 200;
constexpr FtnAddress kRequester{2, 5020, 150, 0};

struct NoOutbound : ManagerOutbound {
  void Rescan(const RescanOrder&) override {}
  void RescansDone() override {}
  void Pack() override {}
};

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string ConfigText(const std::string& dir, int areas) {
  std::string cfg = "Address 2:5020/100\r\nOutbound " + dir + "out\r\nEchoPath " + dir +
                    "echo/\r\nManagerName EchoManager\r\nNetArea NETMAIL " + dir + "net/\r\n";
  for (int i = 1; i <= kLinks; ++i) cfg += Format("Link 2:5020/%d #pw%d $AB\r\n", i, i);
  for (int i = 0; i < areas; ++i)
    cfg += Format("EchoArea AREA.%05d %secho/a%d -$ -$gA -$N\"Area number %d\" 1 2 3\r\n", i,
                  dir.c_str(), i, i);
  return cfg;
}

void WriteRequest(const std::string& dir, const std::string& text) {
  MsgFileHeader h;
  h.from = "Bench";
  h.to = "EchoManager";
  h.subject = Format("pw%u", kRequester.node);
  h.date = "10 Mar 26  11:00:00";
  h.orig_net = kRequester.net;
  h.orig_node = kRequester.node;
  h.dest_net = 5020;
  h.dest_node = 100;
  h.attribute = 1;
  std::vector<uint8_t> b = h.Encode();
  const std::string body = "\x01INTL 2:5020/100 2:5020/150\r" + text;
  b.insert(b.end(), body.begin(), body.end());
  b.push_back(0);
  std::ofstream(dir + "net/1.msg", std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// A loaded node: the parts of a run as the driver builds them.
struct BenchNode {
  explicit BenchNode(int areas) : dir("kv_manager_bench") {
    const std::string d = dir.path();
    for (const char* sub : {"net", "echo", "out"}) std::filesystem::create_directory(d + sub);
    config = ConfigText(d, areas);
    WriteText(d + "kelvane.cfg", config);
    WriteText(d + "compress.cfg", "");
    run.program_dir = d;
    run.files.set_program_dir(d);
    run.work_dir = d;
    run.cl.quiet = true;
    LoadConfiguration(ConfigRunOf(run), cfg, store);
    base = std::make_unique<MessageBase>(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
    netmail = std::make_unique<NetmailWriter>(run.io(), cfg, store, msgid, d);
  }

  // Puts the node back as it was before a request.
  void Reset(const std::string& request) {
    const std::string d = dir.path();
    WriteText(d + "kelvane.cfg", config);
    std::filesystem::remove_all(d + "net");
    std::filesystem::create_directory(d + "net");
    WriteRequest(d, request);
    packets.CloseAll();
  }

  bench::BenchDir dir;
  std::string config;
  Run run;
  Config cfg;
  AreaStore store;
  MsgidCounter msgid;
  std::unique_ptr<MessageBase> base;
  std::unique_ptr<NetmailWriter> netmail;
  PacketList packets;
  NoOutbound outbound;
};

void Request(benchmark::State& state, const std::string& text) {
  const int areas = static_cast<int>(state.range(0));
  BenchNode node(areas);
  ManagerParts parts{ManagerRunOf(node.run), node.cfg,     node.store,   *node.base,
                     *node.netmail,          node.packets, node.outbound};
  int64_t heap_peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    node.Reset(text);
    const int64_t before = g_heap.load();
    g_heap_peak.store(before);
    state.ResumeTiming();
    const ManagerOutcome out = RunServ(parts);
    benchmark::DoNotOptimize(out);
    state.PauseTiming();
    heap_peak = std::max(heap_peak, g_heap_peak.load() - before);
    if (out.requests != 1) state.SkipWithError("the request was not processed");
    state.ResumeTiming();
  }
  state.counters["areas"] = areas;
  state.counters["time_per_area"] =
      benchmark::Counter(static_cast<double>(areas), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  state.counters["heap_peak_kb"] = static_cast<double>(heap_peak) / 1024.0;
  state.counters["peak_rss_kb"] = static_cast<double>(bench::PeakRssKb());
}

void SubscribeByMask(benchmark::State& state) { Request(state, "+AREA.000??\r"); }
void List(benchmark::State& state) { Request(state, "%List\r"); }

BENCHMARK(SubscribeByMask)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(List)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
