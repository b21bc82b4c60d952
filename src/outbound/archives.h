#pragma once

// ArcMail bundles: recognising the archiver of an inbound bundle by its
// signature bytes and running its extract command, and running the add
// command of a link's archiver to put a packet into a bundle. The
// archivers are external programs named in compress.cfg.
//
// Errors: an archiver that cannot be started for want of memory is fatal
// error 3; a failing archiver is its exit status (-1 when none fits), and
// the file stays on disk.

#include <cstdint>
#include <string>
#include <vector>

#include "config/archivers.h"
#include "config/config.h"
#include "run/address.h"
#include "run/run.h"

namespace kv {

// The list of files that travel with a packet: its name with everything
// after the last "." replaced by "ouf".
std::string ListFileOf(const std::string& packet);

class Archives {
 public:
  Archives(RunIo io, const Config& cfg, std::vector<ArchiverRecord> list)
      : io_(io), cfg_(cfg), list_(std::move(list)) {}

  // Where extracted files go (%P); the work directory when not set.
  void set_extract_dir(std::string dir) { extract_dir_ = std::move(dir); }

  // The first definition whose signature matches the bundle's bytes, or
  // nullptr ("??? Unknown archive type" is then reported).
  const ArchiverRecord* Recognise(const std::string& bundle);

  // Unpacks the files matching `mask` from the bundle. Returns the
  // archiver's exit status (0: success, the bundle is deleted), or -1 when
  // no archiver matches. A failed bundle stays on disk; with RenameBad it
  // gets "b" as the first letter of its extension.
  int Unpack(const std::string& bundle, const std::string& mask);
  // Adds the packet to the bundle with the packer's add command. Returns
  // the exit status (0: the packet and its .ouf list are deleted); -1 when
  // the packer is unknown or `bytes` is 0. A failed packet is renamed to
  // ".out" so that it is bundled again later.
  int Compress(const std::string& bundle, const std::string& packet, uint64_t bytes,
               const FtnAddress& link, const std::string& packer);
  // The same without touching the packet: on success the packet and its
  // list file stay where they are (the caller removes them once the
  // bundle is safely in place), on failure nothing is renamed (the caller
  // decides, see ReturnPacket). `ran` tells whether an archiver was run at
  // all (not for an unknown packer or an empty packet, which keep the
  // packet as it is).
  int CompressKeeping(const std::string& bundle, const std::string& packet, uint64_t bytes,
                      const FtnAddress& link, const std::string& packer, bool* ran = nullptr);
  // What a failed compression does to the packet: it gets the extension
  // ".out" (beside a file of that name, never over it) and the failure is
  // reported. Returns `status`.
  int ReturnPacket(const std::string& packet, int status) {
    return AfterFailure(packet, status, false);
  }

  // The argument vector for one run of a command line: words split at
  // white space (at most 20), %A, %F and %P replaced, a script run as one
  // quoted command line through the shell.
  std::vector<std::string> BuildArgs(const std::string& command, bool script,
                                     const std::string& archive, const std::string& file) const;

 private:
  int Execute(const ArchiverRecord& rec, bool extract, const std::string& archive,
              const std::string& file, const std::string& screen_line, const std::string& log_line);
  int AfterFailure(const std::string& source, int status, bool bundle);

  RunIo io_;
  const Config& cfg_;
  std::vector<ArchiverRecord> list_;
  std::string extract_dir_;
};

}  // namespace kv
