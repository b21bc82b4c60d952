#include "inbound/inbound.h"

#include <algorithm>
#include <cassert>
#include <ctime>
#include <optional>

#include "config/archivers.h"
#include "inbound/toss.h"
#include "outbound/archives.h"
#include "outbound/waiting.h"
#include "run/text.h"

namespace kv {
namespace {

// The directory inside the work directory that bundles are unpacked into.
constexpr char kUnpackDir[] = "kvunpack/";

struct PassState {
  bool first = true;
  bool unpacked = false;
  // Bundles whose unpacking failed in this run, once per failure. A
  // bundle left in place (no RenameBad) is tried again in the next pass,
  // but not after a second failure: an archiver that extracts some
  // packets and then fails would otherwise feed the same packets to every
  // pass without end. The bundle stays on disk for a later run.
  std::vector<std::string> failed;
  bool GaveUp(const std::string& path) const {
    return std::count(failed.begin(), failed.end(), path) >= 2;
  }
};

void RunHook(Toss& toss, const std::string& command, const std::string& path) {
  // The appended name comes from a remote system: quoted, it stays one word.
  toss.run().io.files.RunShellCommand(path.empty() ? command : command + "  " + ShellQuote(path));
}

InboundKind KindOf(const InboundDir& d) {
  return d.kind == InboundDir::kSecure || d.secure ? InboundKind::kSecure : InboundKind::kInbound;
}

// A FIFO, device or socket under a packet or bundle name is never opened
// (reading it could block the run for good): it is logged and left alone.
bool LeftAlone(Toss& toss, const DirEntry& e) {
  if (e.regular) return false;
  toss.run().io.Log(1, Format("??? %s is not a regular file, left alone", e.path.c_str()));
  return true;
}

void AddFiles(Toss& toss, const std::string& dir, InboundKind kind,
              std::vector<InboundFile>& list) {
  std::string pattern = dir + "*.pkt";
  toss.run().io.Log(11, Format("Processing inbound directory %s", pattern.c_str()));
  for (const DirEntry& e : FindAll(toss.run().io.files, pattern)) {
    if (LeftAlone(toss, e)) continue;
    bool known = false;
    for (const InboundFile& f : list) known = known || EqualsNoCase(f.path, e.path);
    if (known) continue;
    toss.run().io.Log(11, Format("--- Adding of %s", e.path.c_str()));
    list.push_back({e.path, (static_cast<uint32_t>(e.dos_date) << 16) | e.dos_time, kind});
  }
}

// The name of a bad packet or bundle: "b" in place of the first letter of
// its extension.
std::string BadName(const std::string& path) {
  std::string out = path;
  size_t dot = out.rfind('.');
  size_t slash = out.rfind('/');
  if (dot != std::string::npos && dot + 1 < out.size() &&
      (slash == std::string::npos || slash < dot))
    out[dot + 1] = 'b';
  return out;
}

void ReportBadPacket(Toss& toss, const std::string& path, const TossResult& r) {
  const InboundRun& run = toss.run();
  std::string msg;
  switch (r.status) {
    case TossStatus::kDamaged:
      msg = Format("??? Inbound packet %s is damaged, look near offset %lx", path.c_str(),
                   static_cast<unsigned long>(r.damage_offset));
      break;
    case TossStatus::kNoHeader:
      msg = Format("??? Inbound packet %s is damaged: shorter than a packet header", path.c_str());
      break;
    case TossStatus::kWrongPassword:
      msg = Format("??? Inbound packet %s - wrong password", path.c_str());
      break;
    default: msg = Format("??? Inbound packet %s - not for us", path.c_str()); break;
  }
  run.io.LogShow(1, msg);
  // A bad packet of an earlier run may wait under that name already: the
  // new one goes beside it, never over it.
  std::optional<std::string> bad = run.io.files.FreeName(BadName(path));
  if (bad && *bad != path && run.io.files.Move(path, *bad) == MoveResult::kMoved)
    run.io.LogShow(1, Format("??? Renamed to %s for Your intervence", bad->c_str()));
}

// In a run that tosses and scans with PACK or AutoSend, the packets that
// are full go to their links while the toss goes on.
bool PacksFullDuringToss(Toss& toss, const TossOutbound& out) {
  return out.packing != nullptr && toss.forwarding() &&
         ((toss.run().commands & kCmdPack) != 0 || toss.cfg().auto_send);
}

// Packets whose messages are staged: each goes (deleted, or renamed bad
// when damaged) once a commit holds everything it stored, so that a run
// stopped before that tosses it again and loses nothing. A commit serves
// the messages of several packets at once: an area that gets one message
// from each packet is written once for many packets.
class PendingPackets {
 public:
  explicit PendingPackets(Toss& toss) : toss_(toss) {}
  // At most so many packets, or packets with so many staged messages,
  // wait for their commit: the more messages a commit serves, the fewer
  // writes per message, while what waits for it takes memory (the
  // bodies are written ahead, what stays is 16 bytes a message).
  static constexpr size_t kMaxPending = 512;
  static constexpr size_t kMaxStagedMessages = 131072;

  // `r` names the packet whose messages are staged: it alone is done, or
  // kept, with the commit.
  void Add(const std::string& path, const TossResult& r) {
    assert(r.status == TossStatus::kProcessed || r.status == TossStatus::kDamaged);
    pending_.push_back({path, r});
    if (pending_.size() >= kMaxPending || toss_.staged_messages() >= kMaxStagedMessages) Commit();
  }
  // Commits what is staged; true when a packet other than the backup
  // packet was tossed and has gone.
  bool Commit() {
    if (pending_.empty()) return false;
    const bool committed = toss_.CommitStaged();
    bool tossed = false;
    std::vector<PacketIdentity> done;
    for (const Pending& p : pending_) {
      if (!committed) {
        toss_.PacketKept(p.path, p.result.packet);
        continue;
      }
      if (p.result.status == TossStatus::kProcessed) {
        toss_.run().io.files.Remove(p.path);
        if (!StartsWithNoCase(BaseName(p.path), kBackupPrefix)) tossed = true;
      } else {
        ReportBadPacket(toss_, p.path, p.result);
      }
      done.push_back(p.result.packet);
    }
    toss_.PacketsDone(done);
    pending_.clear();
    tossed_ = tossed_ || tossed;
    return tossed;
  }
  bool tossed() const { return tossed_; }

 private:
  struct Pending {
    std::string path;
    TossResult result;
  };
  Toss& toss_;
  std::vector<Pending> pending_;
  bool tossed_ = false;
};

// Tosses the packets of every inbound directory and the work directory,
// oldest first. True when a packet other than the backup packet was tossed.
bool TossInboundPackets(Toss& toss, const TossOutbound& out) {
  const InboundRun& run = toss.run();
  const Config& cfg = toss.cfg();
  std::vector<InboundFile> list;
  if (!cfg.do_not_search_inbound_pkt)
    for (const InboundDir& d : cfg.inbounds) AddFiles(toss, d.path, KindOf(d), list);
  AddFiles(toss, cfg.work_dir, InboundKind::kWorkDir, list);
  SortOldestFirst(list);
  PendingPackets pending(toss);
  for (const InboundFile& f : list) {
    const TossResult r = toss.TossPacket(f.path, f.kind);
    switch (r.status) {
      case TossStatus::kProcessed:
      case TossStatus::kDamaged: pending.Add(f.path, r); break;
      case TossStatus::kNoHeader:
        // Our own backup packet, left empty by a run that stopped before
        // its first message, holds nothing for the sysop.
        if (f.kind == InboundKind::kWorkDir && IsBackupPacketName(BaseName(f.path))) {
          run.io.files.Remove(f.path);
          break;
        }
        [[fallthrough]];
      case TossStatus::kWrongPassword:
      case TossStatus::kNotForUs:
        // Nothing of it was tossed.
        ReportBadPacket(toss, f.path, r);
        break;
      case TossStatus::kKept: break;  // reported; tossed again by a later pass or run
      case TossStatus::kCannotOpen: {
        std::string msg = Format("??? Can't open inbound packet %s", f.path.c_str());
        run.io.Print("\r\n" + msg + "\r\n");
        run.io.Log(1, msg);
        break;
      }
    }
    if (PacksFullDuringToss(toss, out) && cfg.pack_frequency == 1) {
      // The packets forwarded so far are bundled after the commit of what
      // they carry.
      pending.Commit();
      out.packing->Pass(PackMode::kFullOnly, toss.run().io.files.Now());
    }
  }
  pending.Commit();
  if (PacksFullDuringToss(toss, out) && cfg.pack_frequency != 1)
    out.packing->Pass(PackMode::kFullOnly, toss.run().io.files.Now());
  return pending.tossed();
}

// A packet name that no file in `dir` has: 8 hexadecimal digits of the
// time and a counter.
std::string FreePacketName(Toss& toss, const std::string& dir) {
  for (;;) {
    uint32_t n = static_cast<uint32_t>(toss.run().io.files.Now()) + toss.state().name_counter++;
    std::string name = Format("%08lx.pkt", static_cast<unsigned long>(n));
    if (!toss.run().io.files.Exists(dir + name)) return name;
  }
}

void MoveUnpacked(Toss& toss, const std::string& from, const std::string& bundle) {
  const InboundRun& run = toss.run();
  const std::string& to = toss.cfg().work_dir;
  for (const DirEntry& e : FindAll(run.io.files, from + "*")) {
    bool packet = e.name.size() > 4 && EqualsNoCase(e.name.substr(e.name.size() - 4), ".pkt");
    std::string name = e.name;
    if (packet && (run.io.files.Exists(to + name) || StartsWithNoCase(name, kBackupPrefix)))
      name = FreePacketName(toss, to);
    if (run.io.files.Exists(to + name)) {
      run.io.Log(1, Format("??? File %s of bundle %s left in %s: %s is taken", e.name.c_str(),
                           bundle.c_str(), from.c_str(), (to + name).c_str()));
      continue;
    }
    const MoveResult moved = run.io.files.Move(e.path, to + name);
    if (moved != MoveResult::kMoved && moved != MoveResult::kSourceKept)
      RaiseFatal(FatalCode::kRenameMove, e.path);
  }
}

void DiscardUnpacked(Toss& toss, const std::string& dir, const std::string& bundle) {
  const InboundRun& run = toss.run();
  size_t dropped = 0;
  for (const DirEntry& e : FindAll(run.io.files, dir + "*"))
    if (run.io.files.Remove(e.path)) ++dropped;
  run.io.LogShow(1, Format("??? Bundle %s is not tossed: its archiver ended with an error%s",
                           bundle.c_str(), dropped != 0 ? ", what it extracted is removed" : ""));
}

void ProcessBundle(Toss& toss, Archives& archives, const TossOutbound& out, const std::string& path,
                   PassState& pass, bool& tossed) {
  const Config& cfg = toss.cfg();
  if (pass.GaveUp(path)) return;
  if (!cfg.before_unpack.empty()) RunHook(toss, cfg.before_unpack, path);
  // Bundles are unpacked into a directory of their own and their packets
  // then moved into the work directory under names that are free, so that
  // a packet in a bundle never overwrites a packet that waits there (one
  // of an earlier bundle, or our own backup packet) and never passes for
  // the backup packet.
  //
  // A bundle is tossed whole or not at all: when its archiver ends with an
  // error (even one that only warns), what it extracted is thrown away and
  // the bundle stays (or is renamed bad) as it was, so that no packet of
  // it is tossed now and again with the bundle later.
  std::string dir = cfg.work_dir + kUnpackDir;
  toss.run().io.files.MakeDirPath(dir);
  archives.set_extract_dir(dir);
  MoveUnpacked(toss, dir, "(left by an earlier run)");
  if (archives.Unpack(path, "*.pkt") != 0) {
    pass.failed.push_back(path);
    DiscardUnpacked(toss, dir, path);
    return;
  }
  MoveUnpacked(toss, dir, path);
  pass.unpacked = true;
  if (!cfg.after_unpack.empty()) {
    toss.run().io.Print(Format("Execute [%s]\r\n", cfg.after_unpack.c_str()));
    RunHook(toss, cfg.after_unpack, "");
  }
  if (!cfg.batch_unarc && TossInboundPackets(toss, out)) tossed = true;
}

void OpenTempEchoList(Toss& toss) {
  const InboundRun& run = toss.run();
  if (run.echo_list.is_open() || !run.echo_list_name.empty()) return;
  run.echo_list.OpenTemporary(run.io.files, run.work_dir, true);
}

}  // namespace

void SortOldestFirst(std::vector<InboundFile>& files) {
  std::stable_sort(files.begin(), files.end(),
                   [](const InboundFile& a, const InboundFile& b) { return a.stamp < b.stamp; });
}

std::vector<std::string> BundleMasks(unsigned extension_shift) {
  static const char* const kDays[] = {"mo", "tu", "we", "th", "fr", "sa", "su"};
  std::vector<std::string> masks;
  for (const char* day : kDays) {
    for (unsigned shift = 0; shift <= extension_shift; ++shift) {
      std::string ext = day;
      ext[1] = static_cast<char>(ext[1] + shift);
      masks.push_back("*." + ext + "?");
    }
  }
  return masks;
}

void RunIn(Toss& toss, Archives& archives, const TossOutbound& out) {
  const InboundRun& run = toss.run();
  const Config& cfg = toss.cfg();
  toss.RecoverJournal();
  PassState pass;
  for (;;) {
    pass.unpacked = false;
    // The backup packets (one per origin) are made ready for tossing; one
    // whose .pkt is still there (a run that ended before it was tossed)
    // waits, since renaming over it would lose its messages.
    if (!toss.base().area_corrupted()) {
      for (const DirEntry& e : FindAll(run.io.files, run.work_dir + std::string(kBackupPrefix) +
                                                         "*" + std::string(kBackupWriteSuffix))) {
        std::string pkt = e.path.substr(0, e.path.size() - 4) + ".pkt";
        if (!run.io.files.Exists(pkt)) run.io.files.Move(e.path, pkt);
      }
    }
    if (out.packets != nullptr) LoadWaitingPackets(run.io, cfg, *out.packets);
    if (File* spill = run.temp.Find("temppkt.$$$")) spill->Truncate(0);
    OpenTempEchoList(toss);

    bool tossed = false;
    std::vector<InboundFile> bundles;
    for (const std::string& mask : BundleMasks(cfg.extension_shift)) {
      for (const InboundDir& d : cfg.inbounds) {
        for (const DirEntry& e : FindAll(run.io.files, d.path + mask)) {
          if (e.name.size() < 4 || e.name[e.name.size() - 4] != '.') continue;
          if (LeftAlone(toss, e)) continue;
          if (cfg.sort_arcmail_bundles)
            bundles.push_back({e.path, (static_cast<uint32_t>(e.dos_date) << 16) | e.dos_time,
                               InboundKind::kInbound});
          else
            ProcessBundle(toss, archives, out, e.path, pass, tossed);
        }
      }
    }
    if (cfg.sort_arcmail_bundles) {
      SortOldestFirst(bundles);
      for (const InboundFile& b : bundles) ProcessBundle(toss, archives, out, b.path, pass, tossed);
    }
    if (!cfg.after_unpack_all.empty() && (pass.first || pass.unpacked))
      RunHook(toss, cfg.after_unpack_all, "");
    if (TossInboundPackets(toss, out)) tossed = true;
    if (!tossed) toss.base().CloseAll();
    if (out.packing != nullptr && ((run.commands & kCmdPack) != 0 || cfg.auto_send))
      out.packing->Pass(PackMode::kAll, run.io.files.Now());
    DeleteEmptyPackets(run.io.files, cfg.work_outbound);
    // The export buffer's work file lives for one pass.
    if (toss.forwarding()) toss.base().CloseSpill();
    pass.first = false;
    if (cfg.single_pass || !tossed) break;
  }
  toss.EndJournal();
}

void RunIn(Toss& toss) {
  Archives archives(toss.run().io, toss.cfg(), LoadArchivers(toss.store()));
  RunIn(toss, archives, TossOutbound{});
}

}  // namespace kv
