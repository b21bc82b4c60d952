// Writing and reading Squish areas: messages of about 1 KB into one area
// and spread over 100 areas, then read back as the scan reads them. Each
// run reports messages per second and the process's peak resident memory
// so far (peak_rss_kb); running the smaller count first shows whether
// memory grows with the size of an area.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include "bench_util.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/message.h"
#include "msgbase/message_io.h"
#include "msgbase/squish_area.h"
#include "run/run.h"

namespace {

using namespace kv;

using bench::BenchDir;
using bench::PeakRssKb;

// A message base of its own over the bench directory, with the inbound
// and the export buffer.
struct Bench {
  explicit Bench(const BenchDir& d) {
    run.work_dir = d.path();
    run.files.set_program_dir(d.path());
    run.cl.quiet = true;
    cfg.buffers = 16384;
    cfg.addresses.Add(FtnAddress{2, 5020, 100, 0});
    MessageBase::Settings settings;
    settings.work_dir = d.path();
    base = std::make_unique<MessageBase>(run.io(), run.badlog, cfg, store, settings);
    text = std::string();
    for (int i = 0; text.size() < 900; ++i) {
      text += "This is line " + std::to_string(i) + " of a message of about one kilobyte.\r";
    }
    text += "--- bench\r * Origin: A bench (2:5020/100)\r";
    text += "SEEN-BY: 5020/1 2 3 100\r\x01PATH: 5020/100\r";
  }

  AreaRecord Area(const std::string& dir, int n) const {
    AreaRecord a;
    a.tag = "BENCH." + std::to_string(n);
    a.path = dir + "msg/bench" + std::to_string(n);
    a.type = kEchoArea;
    a.address.address = FtnAddress{2, 5020, 100, 0};
    a.links.Add(FtnAddress{2, 5020, 1, 0});
    a.links.Add(FtnAddress{2, 5020, 2, 0});
    return a;
  }

  void WriteOne(SlotId slot, int i) {
    Message& m = inbound;
    m.Release();
    m.hdr.date = "13 Dec 24  10:20:30";
    m.hdr.orig_zone = 2;
    m.hdr.orig_net = 5020;
    m.hdr.orig_node = 1;
    m.from = "Sender Name";
    m.to = "All";
    m.subject = "Message " + std::to_string(i);
    m.kludges = {{"AREA:BENCH", false}, {"\x01MSGID: 2:5020/1 " + std::to_string(i), false}};
    m.text = text;
    m.text_length = text.size();
    if (WriteMessage(*base, slot, m, write) != WriteResult::kStored) std::abort();
  }

  kv::Run run;
  Config cfg;
  AreaStore store;
  Message inbound{BufferKind::kInbound};
  Message exported{BufferKind::kExport};
  WriteOptions write;
  ReadOptions read;
  std::string text;
  // Last, so that it goes first: its end closes the areas.
  std::unique_ptr<MessageBase> base;
};

// Writes `total` messages into `areas` areas, message i into area
// i % areas, reopening the area whenever it changes (as a toss does).
void WriteAreas(Bench& b, const std::string& dir, int total, int areas) {
  b.write.drop_area_line = true;
  int open = -1;
  for (int i = 0; i < total; ++i) {
    int n = i % areas;
    if (n != open) {
      b.base->Open(SlotId::kMain, b.Area(dir, n), true);
      open = n;
    }
    b.WriteOne(SlotId::kMain, i);
  }
  b.base->Close(SlotId::kMain, true);
}

void ReadAreas(Bench& b, const std::string& dir, int areas, int64_t* read) {
  b.read.rescan = true;  // load every message, scanned or not
  for (int n = 0; n < areas; ++n) {
    b.base->Open(SlotId::kMain, b.Area(dir, n), true);
    uint32_t count = SquishOf(b.base->slot(SlotId::kMain)).header.message_count;
    for (uint32_t p = 0; p < count; ++p) {
      ReadResult r = ReadMessage(*b.base, SlotId::kMain, p, b.exported, b.read);
      if (!r.loaded) std::abort();
      benchmark::DoNotOptimize(b.exported.text.data());
      ++*read;
    }
    b.base->Close(SlotId::kMain, true);
  }
}

void BM_Write(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const int areas = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<BenchDir>("squish_bench");
    auto b = std::make_unique<Bench>(*d);
    state.ResumeTiming();
    WriteAreas(*b, d->path(), total, areas);
    state.PauseTiming();
    b.reset();
    d.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * total);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

void BM_Read(benchmark::State& state) {
  const int total = static_cast<int>(state.range(0));
  const int areas = static_cast<int>(state.range(1));
  BenchDir d("squish_bench");
  {
    Bench w(d);
    WriteAreas(w, d.path(), total, areas);
  }
  int64_t read = 0;
  for (auto _ : state) {
    Bench b(d);
    ReadAreas(b, d.path(), areas, &read);
  }
  state.SetItemsProcessed(read);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

BENCHMARK(BM_Write)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Read)
    ->Args({10000, 1})
    ->Args({100000, 1})
    ->Args({100000, 100})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
