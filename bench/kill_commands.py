#!/usr/bin/env python3
"""The checking half of bench/kill_commands.sh: what a node holds after a
command, the interruptions of one command and their comparison with an
uninterrupted run. Standard library only.

  kill_commands.py markers PKT...            the first text line of every message of the packets
  kill_commands.py make-threads OUT N TAGS   a packet of reply threads (for LINK)
  kill_commands.py make-request FILE ...     an Echo Manager request as a *.msg file
  kill_commands.py age BASE DAYS EVERY       moves the arrival of every EVERY-th message back
  kill_commands.py summary NODE              the summary of a node (JSON) on standard output
  kill_commands.py run JOB.json             the interruptions of one command
  kill_commands.py table KEEP RESULTS... [--json FILE]

A message is told apart by its marker: the first line of its text that is
neither a control line (byte 01), an AREA: line nor empty. The generator's
messages start with "Message N in TAG.", posted texts and threads carry
their own numbered first lines.

Areas are read in the format their line in kelvane.cfg gives: JAM with
-$J, else Squish. Both readers give the same facts (marker, scanned flag,
reply links by the markers of the messages they name, arrival date), so
that what a node holds reads the same in either format.
"""
import calendar
import collections
import hashlib
import json
import os
import random
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

U16 = struct.Struct("<H")
U32 = struct.Struct("<I")

# ---------------------------------------------------------------- markers


def marker_of(text):
    for line in re.split(r"[\r\n]", text):
        if not line or line.startswith("\x01") or line.startswith("AREA:"):
            continue
        return line.strip()[:80]
    return "(no text)"


def cstr(b, pos, limit=None):
    end = b.index(b"\0", pos)
    if limit is not None and end - pos >= limit:
        raise ValueError("string at %d longer than %d" % (pos, limit))
    return b[pos:end].decode("latin-1"), end + 1


# ---------------------------------------------------------------- packets


def read_packet(data):
    """Reads a type 2 packet strictly: the header, packed messages and the
    terminator as its last bytes. Returns (destination, [(area, marker)])
    or raises ValueError."""
    if len(data) < 60:
        raise ValueError("shorter than a packet header and terminator")
    u16 = lambda off: U16.unpack_from(data, off)[0]
    dest = "%d:%d/%d" % (u16(36), u16(22), u16(2))
    if u16(52):
        dest += ".%d" % u16(52)
    pos, out = 58, []
    while True:
        if pos + 2 > len(data):
            raise ValueError("no terminator")
        if data[pos:pos + 2] == b"\0\0":
            if pos + 2 != len(data):
                raise ValueError("%d bytes after the terminator" % (len(data) - pos - 2))
            return dest, out
        if u16(pos) != 2:
            raise ValueError("no packed message at offset %d" % pos)
        pos += 34
        try:
            _, pos = cstr(data, pos, 36)
            _, pos = cstr(data, pos, 36)
            _, pos = cstr(data, pos, 72)
            text, pos = cstr(data, pos)
        except ValueError as e:
            raise ValueError("message cut short (%s)" % e)
        m = re.match(r"AREA:(\S+)", text)
        out.append((m.group(1).upper() if m else "NETMAIL", marker_of(text)))


def packet_markers(path):
    with open(path, "rb") as f:
        return read_packet(f.read())


# ---------------------------------------------------------------- Squish


def read_base(path, sqd_ext=".sqd", sqi_ext=".sqi", final=True):
    """Reads a Squish base the way a reader does (through its index) and
    checks that it can be read: the header, the counts against the index,
    every indexed frame, unique ids rising, and the message chain against
    the index. `final` adds what must hold once no run is under way: the
    index holds exactly the counted records and the chain ends with the
    last one. Returns (problem or None, [message dict]); a base without
    data file is (None, [])."""
    sqd_path, sqi_path = path + sqd_ext, path + sqi_ext
    if not os.path.exists(sqd_path):
        if os.path.exists(sqi_path) and os.path.getsize(sqi_path) and final:
            return "index %s without data file" % sqi_path, []
        return None, []
    sqd = open(sqd_path, "rb").read()
    # A base counting no message needs no index (a reader sees it empty).
    sqi = open(sqi_path, "rb").read() if os.path.exists(sqi_path) else b""
    if len(sqd) < 256:
        return "data file of %d bytes, shorter than its header" % len(sqd), []
    h = lambda off: U32.unpack_from(sqd, off)[0]
    if U16.unpack_from(sqd, 0)[0] != 256 or U16.unpack_from(sqd, 130)[0] != 28:
        return "base header damaged (length or frame header size)", []
    count, high, next_uid = h(4), h(8), h(20)
    first, last, eof = h(104), h(108), h(120)
    if count != high:
        return "message count %d but highest message %d" % (count, high), []
    if len(sqi) < 12 * count:
        return "header counts %d messages, the index holds %d records" % (count, len(sqi) // 12), []
    if final and len(sqi) != 12 * count:
        return "header counts %d messages, the index holds %d bytes" % (count, len(sqi)), []
    if eof > len(sqd):
        return "end of file %d beyond the data file's %d bytes" % (eof, len(sqd)), []
    msgs, offsets, prev_uid = [], [], 0
    for i in range(count):
        off, uid, _ = struct.unpack_from("<III", sqi, 12 * i)
        if off == 0:
            offsets = None
            continue
        if offsets is not None:
            offsets.append(off)
        if uid <= prev_uid:
            return "unique ids do not rise at record %d" % i, []
        prev_uid = uid
        if next_uid and uid >= next_uid:
            return "record %d has unique id %d, not below next %d" % (i, uid, next_uid), []
        if off < 256 or off + 28 + 238 > min(len(sqd), eof):
            return "record %d points at %d, outside the frames" % (i, off), []
        sig, _, _, flen, mlen, clen, ftype = struct.unpack_from("<IIIIIIH", sqd, off)
        if sig != 0xAFAE4453 or ftype != 0:
            return "record %d points at %d, no message frame there" % (i, off), []
        if mlen > flen or off + 28 + mlen > min(len(sqd), eof) or clen < 1 or 238 + clen > mlen:
            return "frame of record %d has impossible lengths" % i, []
        hdr = sqd[off + 28:off + 28 + 238]
        body = sqd[off + 28 + 238:off + 28 + mlen]
        text = body[clen:].split(b"\0")[0].decode("latin-1")
        attr = U32.unpack_from(hdr, 0)[0]
        msgs.append({"uid": uid, "marker": marker_of(text), "scanned": bool(attr & 0x10000),
                     "reply_to": U32.unpack_from(hdr, 174)[0],
                     "replies": list(struct.unpack_from("<9I", hdr, 178)),
                     "arrived": U32.unpack_from(hdr, 168)[0], "offset": off})
    if offsets is not None:
        at, chain = first, []
        while at and len(chain) < count:
            if at + 28 > len(sqd) or U32.unpack_from(sqd, at)[0] != 0xAFAE4453:
                return "message chain broken at %d" % at, []
            chain.append(at)
            at = U32.unpack_from(sqd, at + 4)[0]
        if chain != offsets:
            return "message chain differs from the index", []
        if final and count and (at != 0 or last != chain[-1]):
            return "message chain goes on past the last message", []
        if count == 0 and (first or last) and final:
            return "empty base with frames in its chain", []
    return None, msgs


# ---------------------------------------------------------------- JAM

JAM_SIGNATURE = b"JAM\0"
JAM_FIXED = 1024
# The fixed part of a message header: Signature, Revision, ReservedWord,
# then 17 ulongs from SubfieldLen to Cost.
JAM_HEADER = struct.Struct("<4sHH17I")
JAM_EMPTY = 0xFFFFFFFF
JAM_DELETED = 0x80000000
JAM_RECEIVERNAME = 3


def jam_crc(text):
    """JAM's CRC-32 of a name: A-Z taken as a-z, the reflected CRC of
    0xEDB88320 started at 0xFFFFFFFF and not inverted at the end."""
    low = bytes(c + 32 if 65 <= c <= 90 else c for c in text)
    return zlib.crc32(low) ^ 0xFFFFFFFF


def read_jam_header(jhr, off):
    """The message header at `off` of the .jhr bytes as a dict, its
    subfields as (LoID, data) pairs; raises ValueError naming what is
    wrong."""
    if off < JAM_FIXED or off + JAM_HEADER.size > len(jhr):
        raise ValueError("header offset %d outside the headers" % off)
    f = JAM_HEADER.unpack_from(jhr, off)
    if f[0] != JAM_SIGNATURE or f[1] != 1:
        raise ValueError("no revision 1 message header at %d" % off)
    h = dict(zip(("sublen", "times_read", "msgid_crc", "reply_crc", "reply_to", "reply_1st",
                  "reply_next", "written", "received", "processed", "number", "attr", "attr2",
                  "txt_offset", "txt_len", "password_crc", "cost"), f[3:]))
    pos = off + JAM_HEADER.size
    end = pos + h["sublen"]
    if end > len(jhr):
        raise ValueError("subfields of the header at %d run past the file" % off)
    h["subfields"] = []
    while pos < end:
        if pos + 8 > end:
            raise ValueError("a subfield head of the header at %d cut by SubfieldLen" % off)
        lo, _, datlen = struct.unpack_from("<HHI", jhr, pos)
        if pos + 8 + datlen > end:
            raise ValueError("a subfield of the header at %d longer than SubfieldLen" % off)
        h["subfields"].append((lo, jhr[pos + 8:pos + 8 + datlen]))
        pos += 8 + datlen
    return h


def read_jam_base(path, final=True):
    """Reads a JAM base the way a reader does (through its index) and
    checks that it can be read: the fixed header, every index record
    naming a whole revision 1 header whose subfields fill SubfieldLen,
    whose MessageNumber is the record's and whose text lies within .jdt,
    the record's ToCRC that of the recipient, the reply chains ending, and
    ActiveMsgs no more than the index can hold. `final` adds what must
    hold once no run is under way: the index in whole records and
    ActiveMsgs the number of messages not deleted. Deleted messages are
    checked but left out. Returns (problem or None, [message dict] in
    index order); a base without .jhr is (None, []). A wrong ActiveMsgs
    at the end is a problem of a base whose messages read all the same:
    they are returned with it."""
    jhr_path, jdt_path, jdx_path = path + ".jhr", path + ".jdt", path + ".jdx"
    if not os.path.exists(jhr_path):
        for p in (jdx_path, jdt_path):
            if final and os.path.exists(p) and os.path.getsize(p):
                return "%s without header file" % p, []
        return None, []
    jhr = open(jhr_path, "rb").read()
    jdt = open(jdt_path, "rb").read() if os.path.exists(jdt_path) else b""
    jdx = open(jdx_path, "rb").read() if os.path.exists(jdx_path) else b""
    if len(jhr) < JAM_FIXED:
        return "header file of %d bytes, shorter than its fixed header" % len(jhr), []
    if jhr[:4] != JAM_SIGNATURE:
        return "fixed header without the JAM signature", []
    active, base_num = U32.unpack_from(jhr, 12)[0], U32.unpack_from(jhr, 20)[0]
    if final and len(jdx) % 8:
        return "index of %d bytes, no whole number of records" % len(jdx), []
    records = len(jdx) // 8
    if active > records:
        return "ActiveMsgs %d but %d index records" % (active, records), []
    headers = {}
    for i in range(records):
        to_crc, off = struct.unpack_from("<II", jdx, 8 * i)
        if to_crc == JAM_EMPTY and off == JAM_EMPTY:
            continue
        number = base_num + i
        try:
            h = read_jam_header(jhr, off)
        except ValueError as e:
            return "record %d (message %d): %s" % (i, number, e), []
        if h["number"] != number:
            return "record %d names the header of message %d, not %d" % (i, h["number"], number), []
        if h["txt_offset"] + h["txt_len"] > len(jdt):
            return "text of message %d runs past the text file" % number, []
        receiver = next((d for lo, d in h["subfields"] if lo == JAM_RECEIVERNAME), b"")
        if to_crc != jam_crc(receiver):
            return "record %d has ToCRC %08x, the recipient's is %08x" % (
                i, to_crc, jam_crc(receiver)), []
        h["offset"] = off
        headers[number] = h
    live = {n: h for n, h in headers.items() if not h["attr"] & JAM_DELETED}
    problem = None
    if final and active != len(live):
        problem = "ActiveMsgs %d but %d messages not deleted" % (active, len(live))
    msgs = []
    for number, h in live.items():
        # The replies: Reply1st, then ReplyNext from reply to reply.
        replies, at = [], h["reply_1st"]
        while at:
            if len(replies) > records:
                return "the replies of message %d go round in a loop" % number, []
            replies.append(at)
            at = headers[at]["reply_next"] if at in headers else 0
        text = jdt[h["txt_offset"]:h["txt_offset"] + h["txt_len"]].split(b"\0")[0]
        msgs.append({"uid": number, "marker": marker_of(text.decode("latin-1")),
                     "scanned": bool(h["attr2"] & 1), "reply_to": h["reply_to"],
                     "replies": replies, "arrived": h["processed"], "offset": h["offset"]})
    return problem, msgs


def jam_date(t):
    """The JAM date of a moment as this system makes them: seconds since
    1970 on the local calendar."""
    return calendar.timegm(time.localtime(t))


def read_area(path, fmt, final=True):
    """read_jam_base or read_base, by the area's format."""
    return read_jam_base(path, final) if fmt == "jam" else read_base(path, final=final)


# ---------------------------------------------------------------- *.msg


def read_msg(path):
    b = open(path, "rb").read()
    if len(b) < 190:
        raise ValueError("shorter than a message header")
    frm, _ = cstr(b, 0)
    to, _ = cstr(b, 36)
    subj, _ = cstr(b, 72)
    attr = U16.unpack_from(b, 186)[0]
    text = b[190:].split(b"\0")[0].decode("latin-1")
    return frm, to, subj, attr, text


def msg_key(frm, to, subj, attr, text):
    body = "\r".join(l for l in re.split(r"\r\n?|\n", text) if l and not l.startswith("\x01"))
    digest = hashlib.sha1(body.encode("latin-1")).hexdigest()[:8]
    flags = "".join(name for bit, name in ((0x4, "R"), (0x8, "S")) if attr & bit)
    return "%s -> %s \"%s\" [%s] %s %s" % (frm, to, subj, flags, digest, marker_of(text))


# ---------------------------------------------------------------- the node


def config_areas(node):
    """(tag, path, format) of every message base area of the node's
    kelvane.cfg; the format is "jam" for a line with -$J, else "squish"."""
    out = []
    for line in open(os.path.join(node, "kelvane.cfg"), encoding="latin-1"):
        w = line.split()
        if len(w) >= 3 and w[0].lower() in ("echoarea", "badarea", "dupearea", "localarea"):
            jam = any(x[:3].upper() == "-$J" for x in w[3:])
            out.append((w[1].upper(), w[2], "jam" if jam else "squish"))
    return out


# Busy flags, aside and work files: of Squish bases, of JAM bases (any
# "._j?" file beside a base, such as a new .jhr before it takes its name),
# of flow files and of the configuration.
LEFTOVER = re.compile(r"(\.bsy|\.csy|\._qd|\._qi|\._j[a-z]|\.\$\$\$|\.[a-z]l_|\.cf_)$", re.I)
BUNDLE = re.compile(r"\.(mo|tu|we|th|fr|sa|su)[0-9a-z]$", re.I)


def summary(node, mid=False):
    """What the node holds, as facts compared between runs. With `mid`,
    only the bases (just after an interruption)."""
    s = {"problems": []}
    prob = s["problems"]
    areas = {}
    for tag, rel, fmt in config_areas(node):
        base = os.path.join(node, rel)
        problem, msgs = read_area(base, fmt, final=not mid)
        if problem:
            prob.append("base %s (%s) does not read back: %s" % (tag, rel, problem))
        areas[tag] = msgs
    if mid:
        return s
    # Aside copies of bases: what lies only there is stranded.
    stranded = collections.Counter()
    for root, _, files in os.walk(node):
        for f in files:
            if f.endswith("._qd"):
                base = os.path.join(root, f[:-4])
                _, msgs = read_base(base, "._qd", "._qi", final=False)
                for m in msgs:
                    stranded["aside %s: %s" % (os.path.relpath(base, node), m["marker"])] += 1
    s["areas"] = {tag: sorted(m["marker"] for m in msgs) for tag, msgs in areas.items()}
    s["unscanned"] = {tag: sorted(m["marker"] for m in msgs if not m["scanned"])
                      for tag, msgs in areas.items()}
    links = {}
    for tag, msgs in areas.items():
        by_uid = {m["uid"]: m["marker"] for m in msgs}
        name = lambda uid: by_uid.get(uid, "?%d" % uid) if uid else "-"
        links[tag] = sorted("%s <- %s ; %s" % (m["marker"], name(m["reply_to"]),
                                               ",".join(name(u) for u in m["replies"] if u))
                            for m in msgs if m["reply_to"] or any(m["replies"]))
    s["reply_links"] = links

    # Packets waiting in the outbound work directory, bundles and packets
    # named by flow files, and what lies elsewhere.
    sent = collections.defaultdict(collections.Counter)
    waiting = collections.Counter()
    out, outsq = os.path.join(node, "out"), os.path.join(node, "out.sq")
    if os.path.isdir(outsq):
        for f in sorted(os.listdir(outsq)):
            p = os.path.join(outsq, f)
            if f.lower().endswith((".out", ".pkt")) and os.path.getsize(p):
                try:
                    dest, msgs = packet_markers(p)
                except ValueError as e:
                    prob.append("packet out.sq/%s does not read back: %s" % (f, e))
                    continue
                for area, marker in msgs:
                    sent[dest][marker] += 1
                    waiting[dest] += 1
    announced, flow_lines = set(), []
    if os.path.isdir(out):
        for root, _, files in os.walk(out):
            for f in files:
                if re.search(r"\.[a-z]lo$", f, re.I):
                    for line in open(os.path.join(root, f), "rb").read().decode("latin-1").splitlines():
                        line = line.strip()
                        if not line:
                            continue
                        target = line.lstrip("^#~")
                        announced.add(os.path.realpath(target))
                        flow_lines.append("%s: %s" % (f, os.path.basename(target)))
                        if not os.path.exists(target):
                            prob.append("flow file %s names %s, which does not exist" % (f, target))
        unzip_dir = tempfile.mkdtemp(prefix="unzip.", dir=os.path.dirname(node))
        try:
            for root, _, files in os.walk(out):
                for f in sorted(files):
                    p = os.path.join(root, f)
                    rel = os.path.relpath(p, node)
                    is_bundle = BUNDLE.search(f) and os.path.getsize(p)
                    is_packet = f.lower().endswith(".pkt")
                    if not (is_bundle or is_packet):
                        continue
                    named = os.path.realpath(p) in announced
                    packets = []
                    if is_packet:
                        packets.append((f, open(p, "rb").read()))
                    else:
                        shutil.rmtree(unzip_dir, ignore_errors=True)
                        os.mkdir(unzip_dir)
                        r = subprocess.run(["unzip", "-qq", "-o", p, "-d", unzip_dir],
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        if r.returncode != 0:
                            if named:
                                prob.append("bundle %s does not unzip" % rel)
                            else:
                                stranded["unreadable bundle %s" % rel] += 1
                            continue
                        for inner in sorted(os.listdir(unzip_dir)):
                            packets.append((inner, open(os.path.join(unzip_dir, inner), "rb").read()))
                    for inner, data in packets:
                        try:
                            dest, msgs = read_packet(data)
                        except ValueError as e:
                            prob.append("packet %s in %s does not read back: %s" % (inner, rel, e))
                            continue
                        for area, marker in msgs:
                            if named:
                                sent[dest][marker] += 1
                            else:
                                stranded["%s not in a flow file: %s for %s" % (rel, marker, dest)] += 1
        finally:
            shutil.rmtree(unzip_dir, ignore_errors=True)
    s["sent"] = {d: sorted(c.elements()) for d, c in sent.items()}
    s["waiting"] = dict(waiting)
    s["flow_lines"] = sorted(flow_lines)
    s["stranded"] = sorted(stranded.elements())

    # Netmail, UNTOSS output, configuration, inbound, leftovers.
    netmail = collections.Counter()
    nd = os.path.join(node, "netmail")
    if os.path.isdir(nd):
        for f in sorted(os.listdir(nd)):
            if f.lower().endswith(".msg"):
                try:
                    netmail[msg_key(*read_msg(os.path.join(nd, f)))] += 1
                except (ValueError, OSError) as e:
                    prob.append("netmail %s does not read: %s" % (f, e))
    s["netmail"] = sorted(netmail.elements())
    untoss = []
    ud = os.path.join(node, "untoss")
    for root, _, files in os.walk(ud):
        for f in files:
            text = open(os.path.join(root, f), "rb").read().decode("latin-1")
            parts = text.split("\r", 4)
            untoss.append(marker_of(parts[4]) if len(parts) == 5 else "(cut short) " + f)
    s["untoss"] = sorted(untoss)
    s["config"] = [" ".join(l.split()) for l in
                   open(os.path.join(node, "kelvane.cfg"), encoding="latin-1") if l.strip()]
    s["inbound"] = sorted(os.listdir(os.path.join(node, "in"))) if os.path.isdir(
        os.path.join(node, "in")) else []
    left = []
    for root, dirs, files in os.walk(node):
        for f in files:
            if LEFTOVER.search(f):
                left.append(os.path.relpath(os.path.join(root, f), node))
    s["leftovers"] = sorted(left)
    outfiles = []
    if os.path.isdir(out):
        for root, _, files in os.walk(out):
            for f in files:
                p = os.path.join(root, f)
                if re.search(r"\.[a-z]lo$", f, re.I):
                    # Its lines (full paths) are compared as flow_lines.
                    outfiles.append(os.path.relpath(p, node))
                else:
                    outfiles.append("%s %d" % (os.path.relpath(p, node), os.path.getsize(p)))
    s["out_files"] = sorted(outfiles)
    return s


# ---------------------------------------------------------------- checks


def counter_diff(got, want, limit=3):
    g, w = collections.Counter(got), collections.Counter(want)
    parts = []
    missing = w - g
    extra = g - w
    if missing:
        parts.append("%d missing (%s)" % (sum(missing.values()), "; ".join(sorted(missing)[:limit])))
    if extra:
        parts.append("%d more than expected (%s)" % (sum(extra.values()),
                                                      "; ".join(sorted(extra)[:limit])))
    return ", ".join(parts)


def absolute(s):
    """What must hold in any node after a run that ended: every problem,
    every message at most once per link and per area (BadArea and DupeArea
    may hold copies), nothing stranded, no leftover."""
    bad = list(s["problems"])
    for dest, markers in sorted(s["sent"].items()):
        doubled = [m for m, n in collections.Counter(markers).items() if n > 1]
        if doubled:
            bad.append("%s got %d messages more than once (%s)" % (
                dest, len(doubled), "; ".join(sorted(doubled)[:3])))
    for tag, markers in sorted(s["areas"].items()):
        if tag in ("BAD", "DUPES"):
            continue
        doubled = [m for m, n in collections.Counter(markers).items() if n > 1]
        if doubled:
            bad.append("area %s holds %d messages more than once (%s)" % (
                tag, len(doubled), "; ".join(sorted(doubled)[:3])))
    if s["stranded"]:
        bad.append("%d messages only where no run looks (%s)" % (
            len(s["stranded"]), "; ".join(s["stranded"][:3])))
    if s["leftovers"]:
        bad.append("files left behind: %s" % " ".join(s["leftovers"][:6]))
    return bad


COMPARED = ["sent", "waiting", "areas", "unscanned", "reply_links", "netmail", "untoss",
            "config", "inbound", "leftovers"]


# A fact that differs only because another one does is not reported
# again: the unscanned messages of an area whose messages differ, the
# waiting messages of a link that got other messages.
FOLLOWS = {"unscanned": "areas", "waiting": "sent"}


def compare(s, ref, extra_facts=()):
    bad = absolute(s)
    for fact in COMPARED + list(extra_facts):
        a, b = s[fact], ref[fact]
        if a == b or (fact == "leftovers" and a):  # leftovers are reported above
            continue
        if isinstance(a, dict):
            for key in sorted(set(a) | set(b)):
                va, vb = a.get(key, []), b.get(key, [])
                if va == vb:
                    continue
                if fact in FOLLOWS and s[FOLLOWS[fact]].get(key) != ref[FOLLOWS[fact]].get(key):
                    continue
                if isinstance(va, list):
                    bad.append("%s %s: %s" % (fact, key, counter_diff(va, vb)))
                else:
                    bad.append("%s %s: %s, uninterrupted %s" % (fact, key, va, vb))
        else:
            bad.append("%s: %s" % (fact, counter_diff(a, b)))
    return bad


def expectations(s, expect):
    """The uninterrupted run did what the scenario asks for."""
    bad = []
    for dest, markers in expect.get("sent", {}).items():
        got = s["sent"].get(dest, [])
        if sorted(got) != sorted(markers):
            bad.append("%s: %s" % (dest, counter_diff(got, markers)))
    for dest in s["sent"]:
        if "sent" in expect and dest not in expect["sent"]:
            bad.append("messages went to %s, which should get none" % dest)
    for tag, markers in expect.get("areas", {}).items():
        got = s["areas"].get(tag, [])
        if sorted(set(got)) != sorted(set(markers)):
            bad.append("area %s: %s" % (tag, counter_diff(sorted(set(got)), sorted(set(markers)))))
    if "untoss" in expect and sorted(s["untoss"]) != sorted(expect["untoss"]):
        bad.append("untoss: %s" % counter_diff(s["untoss"], expect["untoss"]))
    for to, n in expect.get("netmail_to", {}).items():
        got = sum(1 for k in s["netmail"] if (" -> %s \"" % to) in k)
        if got < n:
            bad.append("%d netmail messages to %s, expected at least %d" % (got, to, n))
    for needle in expect.get("netmail_has", []):
        if not any(needle in k for k in s["netmail"]):
            bad.append("no netmail like %r" % needle)
    for f in expect.get("gone", []):
        if any(o.split()[0] == f for o in s["out_files"]):
            bad.append("%s should be gone" % f)
    for f in expect.get("kept", []):
        if not any(o.split()[0] == f for o in s["out_files"]):
            bad.append("%s should be kept" % f)
    if expect.get("reply_links", 0):
        n = sum(len(v) for v in s["reply_links"].values())
        if n < expect["reply_links"]:
            bad.append("%d linked messages, expected at least %d" % (n, expect["reply_links"]))
    for needle in expect.get("config_has", []):
        if not any(needle.lower() in l.lower() for l in s["config"]):
            bad.append("configuration lacks %r" % needle)
    return bad


# ---------------------------------------------------------------- runs

TRACED = ["write", "pwrite64", "pwritev", "ftruncate", "rename", "renameat", "renameat2",
          "unlink", "unlinkat"]
FULL_DISK = ["write", "pwrite64", "pwritev"]


RUN_LIMIT = 300  # seconds; a run on these small nodes takes well under one


def run_node(node, args, strace=None, log=None):
    """Runs the node's kelvane (under `strace` when given) in its own
    process group; a run that has not ended after RUN_LIMIT seconds is
    killed with its group and counts as status -1."""
    cmd = (strace or []) + ["./kelvane"] + args
    with open(os.path.join(node, log or "screen.txt"), "wb") as out:
        p = subprocess.Popen(cmd, cwd=node, stdout=out, stderr=subprocess.STDOUT,
                             start_new_session=True)
        try:
            return p.wait(timeout=RUN_LIMIT)
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            out.write(b"\n(killed after %d seconds)\n" % RUN_LIMIT)
            return -1


def per_process_calls(trace):
    """The most calls of each traced kind that one process made (strace
    counts injections per process)."""
    counts = collections.defaultdict(collections.Counter)
    for line in open(trace, encoding="latin-1"):
        m = re.match(r"(\d+)\s+(?:<\.\.\. )?(\w+)[( ]", line)
        if m and m.group(2) in TRACED and "resumed>" not in line:
            counts[m.group(2)][m.group(1)] += 1
    return {k: max(c.values()) for k, c in counts.items() if c}


def plan(calls, kinds, points, seed, salt):
    """`points` (kind, N) pairs spread over the calls of `kinds`: each
    kind in turn gets one more point until the points are used up or every
    call has one; within a kind the points are spread evenly with a
    seeded jitter inside their step."""
    kinds = [k for k in kinds if calls.get(k)]
    quota = {k: 0 for k in kinds}
    while sum(quota.values()) < points and any(quota[k] < calls[k] for k in kinds):
        for k in kinds:
            if sum(quota.values()) < points and quota[k] < calls[k]:
                quota[k] += 1
    out = []
    for k in kinds:
        q, c = quota[k], calls[k]
        rng = random.Random("%s-%s-%s" % (seed, salt, k))
        for i in range(q):
            lo = 1 + (i * c) // q
            hi = (i + 1) * c // q
            out.append((k, rng.randint(lo, max(lo, hi))))
    return out


def cmd_run(job_path):
    job = json.load(open(job_path))
    name, base, work, args = job["name"], job["base"], job["work"], job["args"]
    fmt = job.get("format", "squish")
    keep = job["keep"]
    expect = json.load(open(os.path.join(base, "expect.json")))
    extra = expect.get("compare", [])
    os.makedirs(keep, exist_ok=True)
    result = {"command": name, "format": fmt, "args": args, "kills": 0, "full_disks": 0, "not_reached": 0,
              "failures": [], "baseline": []}

    def fresh(d):
        # A copy of the scenario; flow files name files by their full
        # paths, which move with the copy.
        shutil.rmtree(d, ignore_errors=True)
        shutil.copytree(base, d, symlinks=True)
        for root, _, files in os.walk(os.path.join(d, "out")):
            for f in files:
                if re.search(r"\.[a-z]lo$", f, re.I):
                    p = os.path.join(root, f)
                    b = open(p, "rb").read().replace(os.path.realpath(base).encode(),
                                                     os.path.realpath(d).encode())
                    open(p, "wb").write(b)

    def keep_failure(node, label, problems, ref=None):
        d = os.path.join(keep, "%s-%s-%s" % (name, fmt, label))
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
        with open(os.path.join(d, "problems.txt"), "w") as f:
            f.write("\n".join(problems) + "\n")
        for f in ("screen.txt", "screen-interrupted.txt", "kelvane.log", "summary.json"):
            if os.path.exists(os.path.join(node, f)):
                shutil.copy(os.path.join(node, f), d)
        if len(result["failures"]) <= 3:
            shutil.copytree(node, os.path.join(d, "node"), symlinks=True)

    # The uninterrupted run: its calls, its outcome, and a second run that
    # must change nothing.
    ref_node = os.path.join(work, "ref")
    fresh(ref_node)
    trace = os.path.join(work, "ref.trace")
    status = run_node(ref_node, args, ["strace", "-f", "-o", trace, "-e", "trace=" + ",".join(TRACED)])
    calls = per_process_calls(trace)
    ref = summary(ref_node)
    json.dump(ref, open(os.path.join(ref_node, "summary.json"), "w"), indent=1)
    problems = []
    if status != 0:
        problems.append("the uninterrupted run ended with status %d" % status)
    problems += absolute(ref) + expectations(ref, expect)
    again = run_node(ref_node, args, log="screen-again.txt")
    second = summary(ref_node)
    if again != 0:
        problems.append("a second uninterrupted run ended with status %d" % again)
    problems += ["a second run changed %s" % p for p in compare(second, ref, extra)]
    if problems:
        result["baseline"] = problems
        keep_failure(ref_node, "uninterrupted", problems)
    result["calls"] = calls
    json.dump(ref, open(os.path.join(keep, "%s-%s-uninterrupted.json" % (name, fmt)), "w"),
              indent=1)

    half = job["points"] // 2
    trials = [("kill", k, n) for k, n in plan(calls, TRACED, half, job["seed"], name + "k")]
    trials += [("full", k, n) for k, n in plan(calls, FULL_DISK, job["points"] - half,
                                               job["seed"], name + "f")]
    node = os.path.join(work, "node")
    t0 = time.time()
    for i, (mode, kind, n) in enumerate(trials):
        fresh(node)
        st = os.path.join(work, "trial.trace")
        inject = ("%s:signal=KILL:when=%d" if mode == "kill" else "%s:error=ENOSPC:when=%d+") % (kind, n)
        run_node(node, args, ["strace", "-f", "-o", st, "-e", "trace=" + kind, "-e", "inject=" + inject],
                 log="screen-interrupted.txt")
        fired = any("INJECTED" in l or "killed by SIGKILL" in l
                    for l in open(st, encoding="latin-1"))
        label = "%s-%s-%d" % ("killed-at" if mode == "kill" else "full-from", kind, n)
        what = ("killed before %s call %d" if mode == "kill" else "disk full from %s call %d on") % (kind, n)
        if not fired:
            result["not_reached"] += 1
        result["kills" if mode == "kill" else "full_disks"] += 1
        problems = ["just after the interruption: " + p for p in summary(node, mid=True)["problems"]]
        for _ in range(3):
            rc = run_node(node, args)
            if rc == 0:
                break
        else:
            problems.append("the runs after it did not end normally (status %d)" % rc)
        s = summary(node)
        json.dump(s, open(os.path.join(node, "summary.json"), "w"), indent=1)
        problems += compare(s, ref, extra)
        if problems:
            result["failures"].append({"mode": mode, "call": kind, "n": n, "what": what,
                                       "problems": problems})
            keep_failure(node, label, [what] + problems)
        if job.get("verbose"):
            print("  %-34s %s" % (what, "ok" if not problems else problems[0]), flush=True)
    shutil.rmtree(node, ignore_errors=True)
    result["seconds"] = round(time.time() - t0, 1)
    json.dump(result, open(job["result"], "w"), indent=1)
    fails = result["failures"]
    print("  %s (%s): %d kills, %d full disks (%d not reached), %d failed%s" % (
        name, fmt, result["kills"], result["full_disks"], result["not_reached"], len(fails),
        "; uninterrupted run: " + result["baseline"][0] if result["baseline"] else ""), flush=True)
    for f in fails[:3]:
        print("    %s: %s" % (f["what"], f["problems"][0]), flush=True)


FORMAT_NAMES = {"squish": "Squish", "jam": "JAM"}


def cmd_table(paths, json_out, keep):
    rows = [json.load(open(p)) for p in paths]
    print()
    print("%-8s %-6s %7s %6s %6s %9s %9s %10s  %s" % (
        "command", "format", "calls", "kills", "full", "failed", "k / f", "unreached",
        "uninterrupted"))
    for r in rows:
        fk = sum(1 for f in r["failures"] if f["mode"] == "kill")
        ff = len(r["failures"]) - fk
        print("%-8s %-6s %7d %6d %6d %9d %9s %10d  %s" % (
            r["command"], FORMAT_NAMES[r.get("format", "squish")],
            sum(r.get("calls", {}).values()), r["kills"], r["full_disks"], len(r["failures"]),
            "%d / %d" % (fk, ff), r["not_reached"], "FAILED" if r["baseline"] else "ok"))
    print("(calls: write-type calls of the uninterrupted run, the most of one process per kind;"
          " kills / full: points tried; k / f: failures after kills / after full disks;"
          " unreached: points past the calls of the interrupted run, which then ended normally)")
    with open(os.path.join(keep, "failures.txt"), "w") as f:
        for r in rows:
            what = "%s (%s)" % (r["command"], FORMAT_NAMES[r.get("format", "squish")])
            for b in r["baseline"]:
                f.write("%s uninterrupted: %s\n" % (what, b))
            for x in r["failures"]:
                f.write("%s %s: %s\n" % (what, x["what"], " | ".join(x["problems"])))
    if json_out:
        with open(json_out, "w") as f:
            json.dump({"commands": rows}, f, indent=1)
            f.write("\n")
    return 1 if any(r["failures"] or r["baseline"] for r in rows) else 0


# ---------------------------------------------------------------- scenario helpers


def dos_stamp(t):
    lt = time.localtime(t)
    date = lt.tm_mday | (lt.tm_mon << 5) | ((lt.tm_year - 1980) << 9)
    tm = (lt.tm_sec // 2) | (lt.tm_min << 5) | (lt.tm_hour << 11)
    return date | (tm << 16)


def cmd_age(base, days, every):
    """Moves the arrival date of every `every`-th message of the base
    (the first, then each `every`-th after it) back by `days` days: the
    date arrived of a Squish frame, DateProcessed of a JAM header."""
    jam = os.path.exists(base + ".jhr")
    if jam and os.path.exists(base + ".sqd"):
        sys.exit("%s: a Squish and a JAM base" % base)
    problem, msgs = read_area(base, "jam" if jam else "squish")
    if problem:
        sys.exit("%s: %s" % (base, problem))
    then = time.time() - days * 86400
    date, where = (jam_date(then), 44) if jam else (dos_stamp(then), 28 + 168)
    with open(base + (".jhr" if jam else ".sqd"), "r+b") as f:
        for i, m in enumerate(msgs):
            if i % every == 0:
                f.seek(m["offset"] + where)
                f.write(U32.pack(date))
                print(m["marker"])


def packet_header(orig_node, dest_node):
    h = bytearray(58)
    struct.pack_into("<12H", h, 0, orig_node, dest_node, 2024, 0, 1, 0, 0, 0, 0, 2, 5020, 5020)
    h[24] = 0xFE
    struct.pack_into("<5H", h, 34, 2, 2, 0, 0x0100, 0)
    struct.pack_into("<5H", h, 44, 1, 2, 2, 0, 0)
    return bytes(h)


def cmd_make_threads(out, count, tags, seed=1):
    """A packet from 2:5020/1 of `count` messages over the areas: each
    message after the first of its area answers (REPLY) an earlier one of
    the same area, some answer a message that is not there."""
    rng = random.Random(seed)
    msgs, ids = [], collections.defaultdict(list)
    for i in range(count):
        tag = tags[i % len(tags)]
        serial = 0x1000 + i
        kl = "\x01MSGID: 2:5020/1 %08x\r" % serial
        if ids[tag] and rng.random() < 0.8:
            kl += "\x01REPLY: 2:5020/1 %08x\r" % rng.choice(ids[tag])
        elif i % 7 == 3:
            kl += "\x01REPLY: 2:5020/1 %08x\r" % (0x9000 + i)
        ids[tag].append(serial)
        text = ("AREA:%s\r%sThread message %d in %s.\rSome words of it.\r--- test\r"
                " * Origin: test (2:5020/1)\rSEEN-BY: 5020/1 100\r\x01PATH: 5020/1\r") % (
                    tag, kl, i, tag)
        fixed = struct.pack("<7H", 2, 1, 100, 5020, 5020, 0, 0)
        msgs.append(fixed + b"01 Jan 24  00:00:00\0" + b"All\0" + b"Thread Writer\0"
                    + ("Re: thread %d" % (i % 5)).encode() + b"\0" + text.encode("latin-1") + b"\0")
    with open(out, "wb") as f:
        f.write(packet_header(1, 100) + b"".join(msgs) + b"\0\0")


def cmd_make_request(path, frm, node, subject, text):
    h = bytearray(190)
    for off, s in ((0, frm), (36, "EchoManager"), (72, subject), (144, "01 Jan 24  00:00:00")):
        h[off:off + len(s)] = s.encode("latin-1")
    struct.pack_into("<HHHHHH", h, 166, 100, node, 0, 5020, 5020, 0)
    struct.pack_into("<H", h, 186, 0x0001)
    with open(path, "wb") as f:
        f.write(bytes(h) + text.replace("\\r", "\r").encode("latin-1") + b"\0")


def main(argv):
    if not argv:
        sys.exit(__doc__)
    c = argv[0]
    if c == "markers":
        for p in argv[1:]:
            dest, msgs = packet_markers(p)
            for area, marker in msgs:
                print("%s\t%s" % (area, marker))
    elif c == "make-threads":
        cmd_make_threads(argv[1], int(argv[2]), argv[3].split(","))
    elif c == "make-request":
        cmd_make_request(argv[1], argv[2], int(argv[3]), argv[4], argv[5])
    elif c == "age":
        cmd_age(argv[1], int(argv[2]), int(argv[3]))
    elif c == "summary":
        json.dump(summary(argv[1]), sys.stdout, indent=1)
    elif c == "check":
        s = summary(argv[1])
        bad = absolute(s) + expectations(s, json.load(open(argv[2])))
        print("\n".join(bad))
        return 1 if bad else 0
    elif c == "run":
        cmd_run(argv[1])
    elif c == "table":
        j = None
        if "--json" in argv:
            j = argv[argv.index("--json") + 1]
            argv = argv[:argv.index("--json")]
        return cmd_table(argv[2:], j, argv[1])
    else:
        sys.exit(__doc__)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
