#pragma once

// The context of one run: the shared run state and the state of every
// subsystem, built by the driver and passed by reference to the steps.

#include "config/area_store.h"
#include "config/config.h"
#include "ftn/message.h"
#include "inbound/toss.h"
#include "msgbase/netmail_writer.h"
#include "msgbase/squish_area.h"
#include "run/msgid.h"
#include "run/run.h"

namespace kv {

struct Context {
  explicit Context(Run& r) : run(r) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Run& run;
  Config cfg;
  AreaStore store;

  // The three message buffers.
  Message inbound{BufferKind::kInbound};
  Message exported{BufferKind::kExport};
  Message netmail{BufferKind::kNetmail};

  // The run-wide MSGID serial counter, shared by every writer that makes
  // MSGID lines.
  MsgidCounter msgid;
  NetmailWriter netmail_writer;
  TossState toss;

  // The Squish areas: slots, base header, dupe rings, write inputs. Last,
  // so that it is destroyed first: an early end closes the areas while
  // everything else still stands.
  MessageBase base;
};

}  // namespace kv
