#pragma once

// A node's outbound for the packing and KILL tests: our address
// 2:5020/1, the outbound "out" with its work directory "out.sq/" (also
// WorkOutbound), and an archiver "CAT" that appends the packet to the
// bundle, so that a bundle's bytes show exactly which packets went in.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <ctime>
#include <string>
#include <vector>

#include "config/archivers.h"
#include "config/config.h"
#include "outbound/archives.h"
#include "outbound/packets.h"
#include "run/run.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"
#include "support/utc_zone.h"

namespace kv::test {

inline FtnAddress A(uint16_t z, uint16_t n, uint16_t f, uint16_t p = 0) { return {z, n, f, p}; }

class OutboundTest : public ::testing::Test {
 protected:
  OutboundTest() {
    run.cl.quiet = true;
    run.program_dir = dir.path();
    run.files.set_program_dir(dir.path());
    cfg.addresses.Add(A(2, 5020, 1));
    cfg.outbound = dir / "out";
    cfg.outbound_work = dir / "out.sq/";
    cfg.work_outbound = cfg.outbound_work;
    cfg.work_dir = dir / "work/";
    cfg.default_packer = "CAT";
    run.work_dir = cfg.work_dir;
    for (const std::string& d : {cfg.outbound_work, cfg.work_dir}) run.files.MakeDirPath(d);
    WriteFile(dir / "add.sh", "#!/bin/sh\ncat \"$2\" >> \"$1\"\n");
    ::chmod((dir / "add.sh").c_str(), 0755);
    ArchiverRecord cat;
    cat.name = "CAT";
    cat.add = dir / "add.sh %A %F";
    archivers.push_back(cat);
  }

  Archives MakeArchives() { return Archives(run.io(), cfg, archivers); }

  // A packet from `origin` to `link` in WorkOutbound with one message
  // whose body is `body`, listed with its header written.
  Packet& AddPacket(const FtnAddress& link, const std::string& body = "Hello\r",
                    const FtnAddress& origin = A(2, 5020, 1), const std::string& ext = ".out") {
    TestMessage m;
    m.orig = origin;
    m.dest = link;
    m.body = body;
    Packet p;
    p.path = cfg.work_outbound + Hex8Name(++counter_) + ext;
    p.origin = origin;
    p.link = link;
    p.header_written = true;
    WriteBytes(p.path, BuildPacket(origin, link, "", {m}));
    return packets.Append(std::move(p));
  }

  static std::string Hex8Name(unsigned n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08x", 0xabc00000u + n);
    return buf;
  }

  // Sets a file's modification time.
  static void SetTime(const std::string& path, time_t t) {
    struct timeval tv[2] = {{t, 0}, {t, 0}};
    ::utimes(path.c_str(), tv);
  }

  UtcZone zone;
  TempDir dir;
  kv::Run run;
  Config cfg;
  PacketList packets;
  std::vector<ArchiverRecord> archivers;

 private:
  unsigned counter_ = 0;
};

}  // namespace kv::test
