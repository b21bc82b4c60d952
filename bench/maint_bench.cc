// PURGE, LINK and LINKF over whole nodes: 100 areas of 2 000 messages of
// about 1 KB, of which the first half arrived 40 days ago (the areas keep
// 30 days, so the purge keeps 1 000 per area), and the same 200 000
// messages in 10 areas of 20 000 (memory must not grow with the size of an
// area). Messages carry MSGID and REPLY kludges, so that linking builds
// real chains. bench/maint.sh runs each benchmark in a process of its own
// and compares it with the plain copy of the bytes the purge keeps.
//
// The sets are made once (BM_Prepare) in KELVANE_MAINT_DIR (default
// /tmp/kv-maint-bench): for each size the areas as written ("pristine"),
// as purged ("purged"), and the purged files alone ("kept", the plain
// copy's input). Each timed run starts from a fresh copy of those files,
// made with the timer paused.
//
// Counters: kept_bytes (data and index files after the purge), messages
// (messages of the areas before the command), peak_rss_kb (the process's
// peak resident memory, set up and command together).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_util.h"
#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "maint/link.h"
#include "maint/maintain.h"
#include "msgbase/message_base.h"
#include "msgbase/message_io.h"
#include "run/dates.h"
#include "run/files.h"
#include "run/run.h"
#include "run/text.h"
#include "run_parts.h"

namespace {

using namespace kv;
namespace fs = std::filesystem;

std::string Root() {
  const char* dir = std::getenv("KELVANE_MAINT_DIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp/kv-maint-bench") + "/";
}

std::string SetName(int areas, int messages) { return Format("%dx%d", areas, messages); }

std::string Tag(int n) { return Format("BENCH.AREA%03d", n + 1); }

// A run over a node directory, as the driver builds one.
struct NodeRun {
  NodeRun(const std::string& dir, uint16_t commands) {
    run.program_dir = dir;
    run.program_name = dir + "kelvane";
    run.files.set_program_dir(dir);
    run.cl.quiet = true;
    run.commands = commands;
    LoadConfiguration(ConfigRunOf(run), cfg, store);
    base = std::make_unique<MessageBase>(run.io(), run.badlog, cfg, store, BaseSettingsOf(run));
  }
  ~NodeRun() { base.reset(); }
  kv::Run run;
  Config cfg;
  AreaStore store;
  std::unique_ptr<MessageBase> base;
};

void WriteConfig(const std::string& node, int areas) {
  std::string cfg = "Address 2:5020/100\r\nWorkDir " + node + "work\r\nNetArea NETMAIL " + node +
                    "net\r\nBadArea BAD " + node + "msg/bad\r\nDupeArea DUPES " + node +
                    "msg/dupes\r\nLink 2:5020/1\r\nBuffers 16384\r\n";
  for (int n = 0; n < areas; ++n)
    cfg += "EchoArea " + Tag(n) + " " + node + Format("msg/a%03d -$d30 2:5020/1\r\n", n + 1);
  fs::create_directories(node + "msg");
  fs::create_directories(node + "work");
  fs::create_directories(node + "net");
  FILE* f = std::fopen((node + "kelvane.cfg").c_str(), "wb");
  std::fwrite(cfg.data(), 1, cfg.size(), f);
  std::fclose(f);
  f = std::fopen((node + "compress.cfg").c_str(), "wb");
  std::fclose(f);
}

// Writes the messages of every area through the message base.
void WriteAreas(const std::string& node, int areas, int messages) {
  NodeRun r(node, kCmdIn);
  std::string text;
  for (int i = 0; text.size() < 900; ++i)
    text += "This is line " + std::to_string(i) + " of a message of about one kilobyte.\r";
  text += "--- bench\r * Origin: A bench (2:5020/1)\rSEEN-BY: 5020/1 2 3 100\r\x01PATH: 5020/1\r";
  const time_t now = std::time(nullptr);
  Message m(BufferKind::kInbound);
  WriteOptions opt;
  opt.origin = FtnAddress{2, 5020, 1, 0};
  for (int n = 0; n < areas; ++n) {
    r.base->Open(SlotId::kMain, r.store.Read(r.store.index().Find(Tag(n))), true);
    for (int i = 0; i < messages; ++i) {
      m.Release();
      m.hdr.date = "13 Dec 24  10:20:30";
      m.hdr.set_orig(FtnAddress{2, 5020, 1, 0});
      m.hdr.arrived = StampOf(now - (i < messages / 2 ? 40 : 1) * 86400);
      m.hdr.written = m.hdr.arrived;
      m.from = "Sender " + std::to_string(i % 50);
      m.to = "All";
      m.subject = "Topic " + std::to_string(i % 300);
      m.kludges = {{Format("\x01MSGID: 2:5020/1 %08x", (n << 20) | i), false}};
      if (i > 0)
        m.kludges.push_back({Format("\x01REPLY: 2:5020/1 %08x", (n << 20) | (i * 7 / 10)), false});
      m.text = text;
      m.text_length = text.size();
      if (WriteMessage(*r.base, SlotId::kMain, m, opt) != WriteResult::kStored) std::abort();
    }
    r.base->Close(SlotId::kMain, true);
  }
}

void PurgeAreas(const std::string& node, int areas) {
  NodeRun r(node, kCmdPurge);
  MaintainPass pass;
  SilenceOutput quiet(r.run.files);  // the per-area lines
  for (int n = 0; n < areas; ++n)
    MaintainArea(*r.base, static_cast<size_t>(r.store.index().Find(Tag(n))), MaintainMode::kPurge,
                 pass);
}

void LinkAreas(const std::string& node, int areas, bool fast) {
  NodeRun r(node, kCmdLink);
  SilenceOutput quiet(r.run.files);
  for (int n = 0; n < areas; ++n)
    LinkArea(*r.base, static_cast<size_t>(r.store.index().Find(Tag(n))), fast);
}

// The data and index files of the areas, copied from one directory to
// another (the work files and the log stay behind).
void CopyAreas(const std::string& from, const std::string& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const fs::directory_entry& e : fs::directory_iterator(from)) {
    const std::string ext = e.path().extension();
    if (ext == ".sqd" || ext == ".sqi")
      fs::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

uint64_t Bytes(const std::string& dir) {
  uint64_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) n += e.file_size();
  return n;
}

// A node directory for one timed run, its areas copied from `source`.
std::string FreshNode(int areas, int messages, const char* source) {
  const std::string set = Root() + SetName(areas, messages) + "/";
  const std::string node = Root() + "run/";
  fs::remove_all(node);
  WriteConfig(node, areas);
  CopyAreas(set + source, node + "msg");
  // Nothing of the copy is still being written out while the command runs.
  if (std::system("sync") != 0) std::abort();
  return node;
}

void BM_Prepare(benchmark::State& state) {
  const int areas = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  const std::string set = Root() + SetName(areas, messages) + "/";
  for (auto _ : state) {
    if (fs::exists(set + "kept")) continue;
    const std::string node = set + "node/";
    fs::remove_all(set);
    WriteConfig(node, areas);
    WriteAreas(node, areas, messages);
    CopyAreas(node + "msg", set + "pristine");
    PurgeAreas(node, areas);
    CopyAreas(node + "msg", set + "purged");
    CopyAreas(node + "msg", set + "kept");
    fs::remove_all(node);
  }
  state.counters["kept_bytes"] = static_cast<double>(Bytes(set + "kept"));
}

// The command timed on a fresh copy of the set.
template <typename Command>
void Timed(benchmark::State& state, const char* source, Command command) {
  const int areas = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    const std::string node = FreshNode(areas, messages, source);
    state.ResumeTiming();
    command(node, areas);
  }
  state.counters["messages"] = static_cast<double>(areas) * messages;
  state.counters["kept_bytes"] =
      static_cast<double>(Bytes(Root() + SetName(areas, messages) + "/kept"));
  state.counters["peak_rss_kb"] = static_cast<double>(bench::PeakRssKb());
}

void BM_Purge(benchmark::State& state) { Timed(state, "pristine", PurgeAreas); }
void BM_Link(benchmark::State& state) {
  Timed(state, "purged", [](const std::string& node, int areas) { LinkAreas(node, areas, false); });
}
void BM_LinkF(benchmark::State& state) {
  Timed(state, "purged", [](const std::string& node, int areas) { LinkAreas(node, areas, true); });
}

// The plain copy of the bytes the purge keeps: physcopy (KELVANE_PHYSCOPY)
// reading the kept files and writing them, 1 KiB per write, round-robin
// over as many files as there are areas.
void BM_PlainCopy(benchmark::State& state) {
  const int areas = static_cast<int>(state.range(0));
  const int messages = static_cast<int>(state.range(1));
  const char* physcopy = std::getenv("KELVANE_PHYSCOPY");
  if (physcopy == nullptr) {
    state.SkipWithError("KELVANE_PHYSCOPY names no program");
    return;
  }
  const std::string kept = Root() + SetName(areas, messages) + "/kept";
  const std::string out = Root() + "copy";
  const std::string command = std::string(physcopy) + " " + kept + " " + out + " " +
                              std::to_string(areas) + " 1024 >/dev/null";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(out);
    fs::create_directories(out);
    if (std::system("sync") != 0) std::abort();
    state.ResumeTiming();
    if (std::system(command.c_str()) != 0) state.SkipWithError("physcopy failed");
  }
  state.counters["kept_bytes"] = static_cast<double>(Bytes(kept));
}

// The two sets; each timed run once, three times over, so that a script
// can take the best of them.
void Sets(benchmark::internal::Benchmark* b) {
  b->Args({100, 2000})->Args({10, 20000})->Unit(benchmark::kMillisecond)->UseRealTime();
  b->Iterations(1);
}
void Repeated(benchmark::internal::Benchmark* b) {
  Sets(b);
  b->Repetitions(3);
}

BENCHMARK(BM_Prepare)->Apply(Sets);
BENCHMARK(BM_Purge)->Apply(Repeated);
BENCHMARK(BM_Link)->Apply(Repeated);
BENCHMARK(BM_LinkF)->Apply(Repeated);
BENCHMARK(BM_PlainCopy)->Apply(Repeated);

}  // namespace
