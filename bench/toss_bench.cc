// Tossing through RunIn on a real node directory: 20 000 echomail messages
// of about 1 KB over 100 areas with 5% duplicates, in packets of 1 000
// messages, once grouped by area and once interleaved, into Squish areas
// and into JAM areas (every area of the node, BadArea and DupeArea too,
// kept in that format); and single packets
// of 5 MB and 50 MB, whose peak memory must not grow with the packet (the
// reader works with one read buffer). Each run reports messages per second
// and the process's peak resident memory so far (peak_rss_kb); run one
// benchmark per process (--benchmark_filter) to compare peaks.

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>
#include "bench_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/area_store.h"
#include "config/config.h"
#include "config/loader.h"
#include "inbound/inbound.h"
#include "inbound/toss.h"
#include "msgbase/message_base.h"
#include "msgbase/netmail_writer.h"
#include "run/msgid.h"
#include "run/run.h"
#include "run_parts.h"

namespace {

using namespace kv;

constexpr int kAreas = 100;

using bench::BenchDir;
using bench::PeakRssKb;

void Put16(std::string& b, uint16_t v) {
  b.push_back(static_cast<char>(v & 0xFF));
  b.push_back(static_cast<char>(v >> 8));
}

// A type 2+ packet header from 2:5020/1 to 2:5020/100.
std::string PacketHeader() {
  std::string b;
  Put16(b, 1);                              // orig node
  Put16(b, 100);                            // dest node
  for (int i = 0; i < 6; ++i) Put16(b, 0);  // date
  Put16(b, 0);                              // baud
  Put16(b, 2);                              // packet type
  Put16(b, 5020);                           // orig net
  Put16(b, 5020);                           // dest net
  b.append(10, '\0');                       // product code, serial, password
  Put16(b, 2);                              // orig zone
  Put16(b, 2);                              // dest zone
  Put16(b, 0);                              // aux net
  Put16(b, 0x0100);                         // capability word, validation copy
  b.append(2, '\0');
  Put16(b, 0x0001);  // capability word
  Put16(b, 2);
  Put16(b, 2);
  Put16(b, 0);
  Put16(b, 0);
  b.append(4, '\0');
  return b;
}

struct BenchMessage {
  int area;
  int serial;
};

// One packed message of about 1 KB.
std::string Packed(const BenchMessage& bm) {
  std::string b;
  Put16(b, 2);
  Put16(b, 1);
  Put16(b, 100);
  Put16(b, 5020);
  Put16(b, 5020);
  Put16(b, 0);
  Put16(b, 0);
  std::string date = "13 Dec 24  10:20:30";
  date.resize(20, '\0');
  b += date;
  b += "All";
  b.push_back('\0');
  b += "Sender Name";
  b.push_back('\0');
  b += "Message " + std::to_string(bm.serial);
  b.push_back('\0');
  b += "AREA:BENCH." + std::to_string(bm.area) + "\r";
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08x", static_cast<unsigned>(bm.serial));
  b += "\x01MSGID: 2:5020/1 " + std::string(serial) + "\r";
  for (int i = 0; b.size() < 900; ++i)
    b += "This is line " + std::to_string(i) + " of a message of about one kilobyte.\r";
  b += "--- bench\r * Origin: A bench (2:5020/1)\r";
  b += "SEEN-BY: 5020/1 2 100\r\x01PATH: 5020/1\r";
  b.push_back('\0');
  return b;
}

// `count` messages over the areas, every twentieth a copy of an earlier
// message of the same area; grouped by area or interleaved.
std::vector<BenchMessage> MakeMessages(int count, bool grouped) {
  std::vector<BenchMessage> msgs;
  msgs.reserve(static_cast<size_t>(count));
  uint32_t rnd = 12345;
  for (int i = 0; i < count; ++i) {
    if (i % 20 == 19) {
      rnd = rnd * 1103515245u + 12345u;
      msgs.push_back(msgs[(rnd >> 8) % msgs.size()]);
    } else {
      msgs.push_back({i % kAreas, i + 1});
    }
  }
  if (grouped) {
    std::stable_sort(msgs.begin(), msgs.end(),
                     [](const BenchMessage& a, const BenchMessage& b) { return a.area < b.area; });
  }
  return msgs;
}

class Node {
 public:
  Node() {
    for (const char* d : {"in", "work", "msg", "net"})
      std::filesystem::create_directories(dir_.path() + d);
    std::string cfg = "Address 2:5020/100\r\nOutbound " + dir_.path() + "out\r\nWorkDir " +
                      dir_.path() + "work\r\nInbound " + dir_.path() + "in\r\nLogLevel 0\r\n" +
                      "Buffers 16384\r\nDuplicates 500\r\nNetArea NETMAIL " + dir_.path() +
                      "net\r\nBadArea BAD " + dir_.path() + "msg/bad\r\nDupeArea DUPES " +
                      dir_.path() + "msg/dupes\r\nLink 2:5020/1\r\nLink 2:5020/2\r\n";
    for (int a = 0; a < kAreas; ++a)
      cfg += "EchoArea BENCH." + std::to_string(a) + " " + dir_.path() + "msg/bench" +
             std::to_string(a) + " 2:5020/1 2:5020/2\r\n";
    Write("kelvane.cfg", cfg);
    Write("compress.cfg", "");
  }

  // Packets of `per_packet` messages, written message by message (the
  // packet is never held whole in memory).
  void WritePackets(const std::vector<BenchMessage>& msgs, size_t per_packet) {
    std::FILE* f = nullptr;
    int n = 0;
    for (size_t i = 0; i < msgs.size(); ++i) {
      if (i % per_packet == 0) {
        if (f) Close(f);
        char name[32];
        std::snprintf(name, sizeof name, "in/%08x.pkt", ++n);
        f = std::fopen((dir_.path() + name).c_str(), "wb");
        std::string h = PacketHeader();
        std::fwrite(h.data(), 1, h.size(), f);
      }
      std::string m = Packed(msgs[i]);
      std::fwrite(m.data(), 1, m.size(), f);
    }
    if (f) Close(f);
  }

  // One IN run as the driver makes it, every area but the netmail area
  // kept in `format`; returns the toss counters.
  TossState::Counts Toss(AreaFormat format = AreaFormat::kSquish) {
    Run run;
    run.program_dir = dir_.path();
    run.files.set_program_dir(dir_.path());
    run.cl.quiet = true;
    run.commands = kCmdIn;
    Config cfg;
    AreaStore store;
    LoadConfiguration(ConfigRunOf(run), cfg, store);
    for (size_t pos = 0; pos < store.index().size(); ++pos) {
      AreaRecord a = store.Read(pos);
      if (a.type == kNetArea || a.format == format) continue;
      a.format = format;
      store.Rewrite(pos, a);
    }
    const std::string temp = run.work_dir + "temppkt.$$$";
    run.temp_files.push_back({run.files.OpenOrCreate(temp, true), temp});
    MsgidCounter msgid;
    MessageBase::Settings settings;
    settings.work_dir = run.work_dir;
    settings.program_name = run.program_name;
    MessageBase base(run.io(), run.badlog, cfg, store, settings);
    NetmailWriter netmail(run.io(), cfg, store, msgid, run.program_dir);
    kv::Toss toss(InboundRunOf(run, run.commands), cfg, store, base, netmail, msgid);
    base.OpenBadAndDupeAreas();
    RunIn(toss);
    base.CloseAll();
    run.echo_list.Close();
    return toss.state().counts;
  }

 private:
  static void Close(std::FILE* f) {
    std::fputc(0, f);
    std::fputc(0, f);
    std::fclose(f);
  }
  void Write(const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen((dir_.path() + name).c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  BenchDir dir_{"toss_bench"};
};

void Report(benchmark::State& state, int64_t messages) {
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["peak_rss_kb"] = static_cast<double>(PeakRssKb());
}

// 20 000 messages in 20 packets; first arg 1 = grouped by area, 0 =
// interleaved; second arg 0 = Squish areas, 1 = JAM areas.
void BM_Toss20000(benchmark::State& state) {
  const bool grouped = state.range(0) != 0;
  const AreaFormat format = state.range(1) != 0 ? AreaFormat::kJam : AreaFormat::kSquish;
  const std::vector<BenchMessage> msgs = MakeMessages(20000, grouped);
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    node->WritePackets(msgs, 1000);
    state.ResumeTiming();
    TossState::Counts c = node->Toss(format);
    state.PauseTiming();
    if (c.stored != 19000 || c.dupes_stored != 1000)
      state.SkipWithError("not every message landed where it belongs");
    total += static_cast<int64_t>(msgs.size());
    node.reset();
    state.ResumeTiming();
  }
  Report(state, total);
}
BENCHMARK(BM_Toss20000)
    ->ArgNames({"grouped", "jam"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// One packet of about `MB` megabytes (1 KB messages, interleaved areas).
void BM_TossOnePacketMB(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0)) * 1000;
  const std::vector<BenchMessage> msgs = MakeMessages(count, false);
  int64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto node = std::make_unique<Node>();
    node->WritePackets(msgs, msgs.size());
    state.ResumeTiming();
    TossState::Counts c = node->Toss();
    state.PauseTiming();
    if (c.stored + c.dupes_stored != static_cast<uint32_t>(count))
      state.SkipWithError("not every message landed where it belongs");
    total += count;
    node.reset();
    state.ResumeTiming();
  }
  Report(state, total);
}
BENCHMARK(BM_TossOnePacketMB)
    ->Arg(5)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
