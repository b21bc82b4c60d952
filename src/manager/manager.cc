// The Echo Manager's intake: finding requests in the netmail areas,
// authenticating them, reading their lines and carrying out each command;
// and the HAND command, which feeds one request from the command line.

#include "manager/manager.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "build_info.h"
#include "config/archivers.h"
#include "ftn/msg_format.h"
#include "manager/session.h"
#include "msgbase/message_text.h"
#include "outbound/domain_gate.h"
#include "outbound/netmail_reader.h"
#include "run/text.h"

namespace kv {
namespace {

constexpr char kSpillFile[] = "temppkt.$$$";
constexpr size_t kTextChunk = 4096;
// Attempts at an answer while the sysop keeps changing a configuration file.
constexpr int kConfigAttempts = 3;
// Digits of a file name that count for its number; more cannot overflow.
constexpr size_t kNumberDigits = 19;
// The Subject of a request given by HAND: two words, no "-" switch.
constexpr char kHandSubject[] = "Hand requested";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads decimal digits from the start until the first other character: "12a.msg" gives 12, and a
// name with no leading digit gives 0.
uint64_t LeadingNumber(std::string_view name) {
  uint64_t n = 0;
  for (size_t i = 0; i < name.size() && i < kNumberDigits && IsDigit(name[i]); ++i)
    n = n * 10 + static_cast<uint64_t>(name[i] - '0');
  return n;
}

// A write that takes fewer bytes than asked for is treated as a full disk and is fatal, so a
// caller never goes on with half a request text. Empty data returns early, without touching the
// file.
void WriteAll(File& f, std::string_view data) {
  if (data.empty()) return;
  if (f.Write(data) != data.size()) RaiseFatal(FatalCode::kDiskFull, f.path(), errno);
}

// A work file of one request, removed when the request is done (also when
// the run ends early).
class RequestFile {
 public:
  RequestFile(Files& files, std::string path)
      : files_(files), path_(std::move(path)), file_(files.OpenOrCreate(path_, true)) {}
  // Not copyable: a second object's destructor would remove the work file while the first still
  // uses it.
  RequestFile(const RequestFile&) = delete;
  RequestFile& operator=(const RequestFile&) = delete;
  // The file is closed before its name is removed.
  ~RequestFile() {
    file_.CloseQuietly();
    files_.Remove(path_);
  }
  File& file() { return file_; }

 private:
  Files& files_;
  // Must stay declared before file_: members are initialised in declaration order, and file_ is
  // opened from path_.
  std::string path_;
  File file_;
};

// The lines an empty request body stands for: "-H", "-L", "-N" and "-Q"
// after a blank of the Subject (its first word, the password, is never
// one).
std::string SubjectSwitches(std::string_view subject) {
  // Builds request text in the form ReadLines expects, one command per line ended by "\r". The
  // Subject "secret -L -q" gives "%List\r%Query\r"; the letter may be in either case, and unknown
  // switches add nothing.
  std::string out;
  for (size_t i = 0; i < subject.size(); ++i) {
    if (!IsBlank(subject[i])) continue;
    size_t j = i;
    while (j < subject.size() && IsBlank(subject[j])) ++j;
    // The bound on j + 1 guards the read of the letter, so a Subject that ends in a lone "-" is
    // ignored. Only that one letter is compared: "-Help" works like "-H".
    if (j + 1 < subject.size() && subject[j] == '-') {
      switch (AsciiUpper(subject[j + 1])) {
        case 'H': out += "%Help\r"; break;
        case 'L': out += "%List\r"; break;
        case 'N': out += "%Notify\r"; break;
        case 'Q': out += "%Query\r"; break;
        default: break;
      }
    }
    // Moves to the last blank of the run, so that the loop's ++i lands on the word. With "a  -H" i
    // goes from 1 to 2; without this step the second blank would find the same switch and add its
    // command twice.
    i = j > i ? j - 1 : i;
  }
  return out;
}

bool NameIn(const std::vector<std::string>& names, std::string_view name) {
  return std::any_of(names.begin(), names.end(),
                     [name](const std::string& n) { return EqualsNoCase(n, name); });
}

}  // namespace

// ---- change list and uplink lists

void ChangeList::Add(std::string_view tag, ChangeOp op, bool bulk) {
  // Tags are keyed in upper case, so one area has one record however it is spelled. A later line
  // for the same area overrides the earlier one in place: "+ABC" and then "-abc" leave a single
  // removal, at the first line's position and with the tag spelled "ABC".
  const std::string key = ToUpper(tag);
  auto it = by_tag_.find(key);
  if (it == by_tag_.end()) {
    // The size before push_back is the index the new record is about to get. Records must
    // therefore never be erased or reordered without rebuilding by_tag_.
    by_tag_.emplace(key, records_.size());
    ChangeRecord r;
    r.tag = std::string(tag);
    r.op = op;
    r.bulk = bulk;
    records_.push_back(std::move(r));
    return;
  }
  ChangeRecord& r = records_[it->second];
  r.op = op;
  r.bulk = bulk;
  // A repeated tag starts over as a new change, so nothing noted for the earlier operation carries
  // over to this one.
  r.status = ChangeStatus::kNew;
  r.was_passive = false;
  r.took_effect = false;
}

// Gives the record's index, or -1 when the request has no change for the tag; test for -1 before
// using it as an index.
long ChangeList::IndexOf(std::string_view tag) const {
  auto it = by_tag_.find(ToUpper(tag));
  return it == by_tag_.end() ? -1 : static_cast<long>(it->second);
}

// Each list file is read once, at its first use, and its tags are kept for the life of this
// object, so later changes to the file are not noticed. The first word of each line is the tag;
// the rest of the line is ignored.
bool UplinkLists::Offers(const ManagerUplink& uplink, std::string_view tag) {
  auto it = lists_.find(uplink.list_file);
  if (it == lists_.end()) {
    std::unordered_set<std::string> tags;
    File f = files_.TryOpenRead(uplink.list_file);
    if (f.is_open()) {
      LineReader lr(f, kMainChunk, uplink.list_file);
      lr.set_warnings(false);
      while (lr.NextLine()) {
        const std::string_view word = lr.NextWord();
        if (!word.empty()) tags.insert(ToUpper(word));
      }
    }
    // A list that could not be opened is cached too, as an empty set: that uplink then offers
    // nothing, and the file is not tried again.
    it = lists_.emplace(uplink.list_file, std::move(tags)).first;
  }
  return it->second.count(ToUpper(tag)) != 0;
}

// ---- the manager

EchoManager::EchoManager(ManagerParts& parts)
    : parts_(parts),
      run_(parts.run),
      cfg_(parts.cfg),
      catalog_(parts.cfg, parts.store),
      replies_(parts.run.io, parts.cfg, parts.netmail, parts.cfg.outbound_work,
               parts.run.program_dir),
      uplinks_(parts.run.io.files),
      config_stage_(parts.run.io.files) {
  for (const ArchiverRecord& a : LoadArchivers(parts.store)) archivers_.push_back(a.name);
}

time_t EchoManager::Now() const { return parts_.run.io.files.Now(); }

// Only decides; it sends nothing. A refused request still goes through Process, where Answer
// writes the refusal instead of reading the lines.
AuthStatus EchoManager::Authenticate(const FtnAddress& origin, std::string_view subject) const {
  const LinkRecord* link = cfg_.FindLink(origin);
  if (link == nullptr) return AuthStatus::kUnknownLink;
  const std::string& password = link->manager_password;
  // The empty password has to be tested first: every Subject starts with the empty string, so a
  // link without a password would otherwise be accepted with any Subject.
  if (password.empty() || !StartsWithNoCase(subject, password)) return AuthStatus::kWrongPassword;
  return AuthStatus::kAccepted;
}

// Fills the session from the node-wide settings first and then from the link's own, so the order
// of the steps matters. It also runs for refused requests, since their reply needs the header.
void EchoManager::Start(Session& s) {
  s.rescan_days = cfg_.manager_rescan_days;
  s.send_rules = cfg_.manager_send_rules;
  s.acting = s.req.origin;
  // Searches by hand because the session needs the link's index in cfg_.links as well as its
  // record; s.link stays negative when no link has this address.
  for (size_t i = 0; i < cfg_.links.size(); ++i) {
    if (cfg_.links[i].address.address == s.req.origin) {
      s.link = static_cast<long>(i);
      break;
    }
  }
  if (s.link >= 0) {
    s.working = cfg_.links[static_cast<size_t>(s.link)];
    // Zero means the link has no setting of its own and the node-wide value stands; a positive
    // value turns the rules on, a negative one off.
    if (s.working.send_rules != 0) s.send_rules = s.working.send_rules > 0;
    s.acting_link = s.working;
    // The level is granted only after a correct password; a refused request keeps the session's
    // default.
    if (s.auth == AuthStatus::kAccepted) s.switch_level = s.working.manager_level;
  }

  // The reply goes back the way the request came: the address the link wrote to becomes the
  // sender.
  s.header.orig = s.req.destination;
  s.header.dest = s.req.origin;
  s.header.attribute = kReplyAttribute;
  // The link's hold setting is honoured only for accepted requests; a refusal goes out without the
  // Hold attribute.
  if (s.auth == AuthStatus::kAccepted && s.working.hold > 0) s.header.attribute |= kAttrHold;
  s.header.from = cfg_.manager_from_name;
  s.header.to = s.req.from;
  s.header.subject = cfg_.manager_subj;
}

bool EchoManager::Process(const ManagerRequest& req, AuthStatus auth,
                          const std::function<void(File&)>& text, const RequestMark& mark) {
  ++outcome_.requests;
  const std::string line =
      Format("%s message from %s", req.fake ? "Fake" : "Real", ToString(req.origin).c_str());
  run_.io.Log(5, line);
  run_.io.Show(line + "\r\n");

  RequestFile request(run_.io.files, run_.work_dir + kRequestTextFile);
  text(request.file());
  // A configuration file that the sysop changes while the answer is made
  // makes the answer be made again on the file as it is now; after
  // kConfigAttempts such attempts the request is answered without changing
  // the configuration (the reply says so).
  for (int attempt = 0;; ++attempt) {
    config_stage_.set_refuse(attempt == kConfigAttempts);
    if (Answer(req, auth, request.file(), mark)) return true;
    if (attempt == kConfigAttempts) return false;
  }
}

// Makes one complete attempt. The Session is built anew here, so changes and rescans collected by
// an attempt that failed to commit are not carried into the next.
bool EchoManager::Answer(const ManagerRequest& req, AuthStatus auth, File& text,
                         const RequestMark& mark) {
  BeginAnswer();
  Session s;
  s.req = req;
  s.auth = auth;
  Start(s);
  replies_.set_tear_line(Format("\r--- Kelvane %s\r", kVersion));
  const unsigned written_before = replies_.written();

  if (s.auth == AuthStatus::kAccepted) {
    text.Seek(0);
    ReadLines(s, text);
    // Changes are applied only after the last line is read, so that a later line can still
    // override an earlier one for the same area.
    if (!s.changes.empty()) ApplyChanges(s);
    if (s.status_change) ApplyStatusChange(s);
  } else {
    const bool wrong = s.auth == AuthStatus::kWrongPassword;
    s.header.subject = wrong ? "Wrong password!" : "Unknown link!";
    replies_.Reply(s.header, std::string(), wrong ? "Wrong password!" : "Unknown link!",
                   cfg_.manager_bad_template);
  }
  // replies_ outlives this answer, so the tear line is taken off again once the replies are
  // written.
  replies_.set_tear_line({});
  // The rescans run once the answer is visible (CommitAnswer).
  answer_.rescans = std::move(s.rescans);
  // written() runs on across answers, so the difference is this attempt's share. It is added to
  // the outcome only after the commit; messages of an abandoned attempt are not counted.
  const unsigned written = replies_.written() - written_before;
  if (!CommitAnswer(mark)) return false;
  outcome_.netmail += written;
  return true;
}

void EchoManager::ReadLines(Session& s, File& text) {
  LineReader lr(text, kMainChunk, kRequestTextFile);
  lr.set_warnings(false);  // the text is the link's, not the sysop's
  while (lr.NextLine()) {
    const std::string_view word = lr.NextWord();
    if (word.empty()) continue;
    const std::string_view line = lr.line();
    size_t start = 0;
    while (start < line.size() && IsBlank(line[start])) ++start;
    const std::string_view from_word = line.substr(start);
    ManagerCommand c = FindCommand(word, from_word);
    run_.io.Log(8, LoggedRequestLine(from_word, c, kLogLineWidth));
    if (c == ManagerCommand::kList && cfg_.list_as_avail) c = ManagerCommand::kAvail;
    if (!Execute(s, lr, c, word)) return;
  }
}

bool EchoManager::Execute(Session& s, LineReader& lr, ManagerCommand c, std::string_view word) {
  using C = ManagerCommand;
  switch (c) {
    case C::kEnd:
    case C::kKludge: run_.io.Log(9, "End of message detected"); return false;
    case C::kOrigin: run_.io.Log(9, "Origin string detected"); return false;
    case C::kHelp: Help(s); break;
    case C::kList:
    case C::kQuery:
    case C::kNotify:
    case C::kEList: List(s, lr, c); break;
    case C::kLinks: Links(s, lr); break;
    case C::kRescan: Rescan(s, lr); break;
    case C::kPassive:
    case C::kPause:
      run_.io.Log(9, "Passive Request detected");
      PassiveActive(s, lr, ChangeOp::kPassivate);
      break;
    case C::kActive:
    case C::kResume:
      run_.io.Log(9, "Active Request detected");
      PassiveActive(s, lr, ChangeOp::kActivate);
      break;
    case C::kStatus: Status(s); break;
    case C::kPassword:
    case C::kPktSize:
    case C::kPacker:
    case C::kPktPass: Setting(s, lr, c); break;
    case C::kAll:
    case C::kPlusAll:
      run_.io.Log(9, "Subscribe for all echoes Request detected");
      SelectAll(s, ChangeOp::kAdd);
      break;
    case C::kMinusAll:
      run_.io.Log(9, "UnSubscribe for all echoes Request detected");
      SelectAll(s, ChangeOp::kRemove);
      break;
    case C::kGroup:
    case C::kPlusGroup:
      run_.io.Log(9, "Subscribe for some groups Request detected");
      SelectGroups(s, lr.NextWord(), ChangeOp::kAdd);
      break;
    case C::kMinusGroup:
      run_.io.Log(9, "UnSubscribe for some groups Request detected");
      SelectGroups(s, lr.NextWord(), ChangeOp::kRemove);
      break;
    case C::kPlus:
    case C::kMinus: {
      const bool add = c == C::kPlus;
      run_.io.Log(
          9, add ? "Subscribe for echo Request detected" : "UnSubscribe for echo Request detected");
      std::string_view tag = word.substr(1);
      if (tag.empty()) tag = lr.NextWord();
      SelectTag(s, tag, add ? ChangeOp::kAdd : ChangeOp::kRemove);
      break;
    }
    case C::kAreaTag:
      run_.io.Log(9, "Subscribe to echoes Request detected");
      SelectTag(s, word, ChangeOp::kAdd);
      break;
    case C::kEFList: ExtendedListAsFile(s); break;
    case C::kAvail: Avail(s, false); break;
    case C::kFAvail: Avail(s, true); break;
    case C::kAddress: SwitchAddress(s, lr); break;
  }
  return true;
}

void EchoManager::SendReply(Session& s, std::string_view kind, bool with_template) {
  replies_.Reply(s.header, std::move(s.reply), kind,
                 with_template ? cfg_.manager_template : std::string());
  // A moved-from string has no guaranteed content; clearing it lets the next command of the
  // request start its reply from nothing.
  s.reply.clear();
}

// Judged by the groups of acting_link, not of working.
bool EchoManager::Available(const Session& s, size_t pos) const {
  return HasGroup(cfg_, s.acting_link.groups, catalog_.entry(pos).group);
}

// ---- SERV

namespace {

// The *.msg files of a netmail directory in the order of their numbers.
std::vector<DirEntry> RequestFiles(Files& files, const std::string& dir) {
  // Returned in numeric order, so 2.msg is taken before 10.msg, which plain name order would
  // reverse. Equal numbers, such as 07.msg and 7.msg, fall back to name order, which keeps the
  // result the same from run to run.
  std::vector<DirEntry> list = FindAll(files, dir + "*.msg");
  // Names that begin with "." are hidden files: editors keep their own there.
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const DirEntry& e) { return e.name.empty() || e.name[0] == '.'; }),
             list.end());
  std::sort(list.begin(), list.end(), [](const DirEntry& a, const DirEntry& b) {
    const uint64_t na = LeadingNumber(a.name), nb = LeadingNumber(b.name);
    return na != nb ? na < nb : a.name < b.name;
  });
  return list;
}

class Intake {
 public:
  Intake(ManagerParts& parts, EchoManager& manager, File& spill)
      : run_(parts.run), cfg_(parts.cfg), manager_(manager), spill_(spill) {}

  void Area(const AreaRecord& area) {
    std::string dir = area.path;
    if (dir.empty()) return;
    if (dir.back() != '/') dir += '/';
    for (const DirEntry& e : RequestFiles(run_.io.files, dir)) Take(e.path);
  }

 private:
  void Report(const std::string& line) { run_.io.LogShow(1, line); }

  // Every test must pass: not yet received, sent to one of the node's own addresses, addressed to
  // a manager name, and not from an ignored sender. With manager_kill set the Received mark is not
  // looked at, since finished requests are deleted rather than marked.
  bool IsRequest(const Message& m) const {
    if (!cfg_.manager_kill && (m.hdr.attribute & kAttrReceived) != 0) return false;
    if (!cfg_.IsOwnAddress(m.hdr.dest())) return false;
    if (!NameIn(cfg_.manager_names, m.to)) return false;
    return !NameIn(cfg_.manager_ignore_from, m.from);
  }

  void Take(const std::string& path) {
    Message m(BufferKind::kNetmail);
    const NetmailFileRead read =
        ReadNetmailFile(run_.io.files, run_.program_name, cfg_, path, spill_, m);
    switch (read.status) {
      case NetmailFileStatus::kLoaded: break;
      case NetmailFileStatus::kMissing: return;  // taken away since the directory was read
      case NetmailFileStatus::kUnreadable:
        Report(Format("??? Can't read netmail %s, OS error %d", path.c_str(), read.os_error));
        return;
      case NetmailFileStatus::kNotRegular: return;
      case NetmailFileStatus::kTruncated:
        Report(Format("??? Netmail %s is damaged: shorter than a message header", path.c_str()));
        return;
    }
    if (!IsRequest(m)) return;

    // The request must take the Received mark (or go) once it is done, or
    // it would be answered again by the next run: make sure first.
    const int fd = run_.io.files.io().Open(path.c_str(), kNetmailOpenFlags | O_RDWR, 0);
    if (fd < 0) {
      Report(Format("??? Request %s can't be marked as received (OS error %d), left for later",
                    path.c_str(), errno));
      return;
    }
    RequestMark mark;
    mark.path = path;
    mark.kill = cfg_.manager_kill;
    {
      File f(run_.io.files, fd, path);
      uint8_t header[MsgFileHeader::kEncodedSize];
      const size_t n = f.ReadAt(0, header, sizeof header);
      mark.header_crc = RequestHeaderCrc(std::span<const uint8_t>(header, n));
    }

    ManagerRequest req;
    req.origin = m.hdr.orig();
    req.destination = m.hdr.dest();
    req.from = m.from;
    req.subject = m.subject;
    const AuthStatus auth = manager_.Authenticate(req.origin, req.subject);
    const bool has_text = read.has_text;
    manager_.Process(
        req, auth,
        [&](File& f) {
          if (!has_text) {
            WriteAll(f, SubjectSwitches(m.subject));
            return;
          }
          ForEachTextChunk(run_.io.files, m, kTextChunk,
                           [&f](std::string_view piece) { WriteAll(f, piece); });
        },
        mark);
  }

  const ManagerRun& run_;
  const Config& cfg_;
  EchoManager& manager_;
  File& spill_;
};

// The run's netmail spill file, or one of the Echo Manager's own when the
// run has none (removed again at the end).
class SpillFile {
 public:
  explicit SpillFile(const ManagerRun& run) : run_(run) {
    spill_ = run.temp.Find(kSpillFile);
    if (spill_ != nullptr) return;
    own_path_ = run.work_dir + kSpillFile;
    own_ = run.io.files.OpenOrCreate(own_path_, true);
    spill_ = &own_;
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() {
    if (own_path_.empty()) return;
    own_.CloseQuietly();
    run_.io.files.Remove(own_path_);
  }
  File& file() { return *spill_; }

 private:
  const ManagerRun& run_;
  File* spill_ = nullptr;
  File own_;
  std::string own_path_;
};

}  // namespace

ManagerOutcome RunServ(ManagerParts& parts) {
  const ManagerRun& run = parts.run;
  const Config& cfg = parts.cfg;
  SpillFile spill(run);
  spill.file().Truncate(0);
  run.io.Log(4, "Processing messages to Echo Manager");
  run.io.Show("\r\nProcessing messages to Echo Manager\r\n");

  EchoManager manager(parts);
  manager.Recover();
  Intake intake(parts, manager, spill.file());
  const AreaIndex& index = parts.store.index();
  for (size_t pos = 0; pos < index.size(); ++pos) {
    if (index[pos].type != kNetArea) continue;
    if (!cfg.netmail_manager.empty() && index[pos].tag != cfg.netmail_manager) continue;
    intake.Area(parts.store.Read(pos));
  }
  parts.outbound.Pack();
  return manager.outcome();
}

// ---- HAND

ManagerOutcome RunHand(ManagerParts& parts, const std::vector<std::string>& hand_args) {
  const ManagerRun& run = parts.run;
  const Config& cfg = parts.cfg;
  EchoManager manager(parts);
  manager.Recover();
  const bool no_replies =
      hand_args.size() > 1 && hand_args[1].size() > 4 && AsciiUpper(hand_args[1][4]) == 'N';
  manager.replies().set_replies_off(no_replies);
  if (hand_args.size() < 3) return manager.outcome();

  AddressParser parser(cfg.main_address());
  const FtnAddress addr = parser.Parse(hand_args[2]);
  std::string text;
  for (size_t i = 3; i < hand_args.size(); ++i) {
    if (i > 3) text += ' ';
    text += hand_args[i];
  }
  std::replace(text.begin(), text.end(), cfg.manager_guard_char, '%');
  text += "\r\n";

  const LinkRecord* link = cfg.FindLink(addr);
  if (link == nullptr) {
    run.io.LogShow(2, Format("!!! Link %s not found !!!", ToString(addr).c_str()));
    return manager.outcome();
  }
  ManagerRequest req;
  req.origin = addr;
  req.destination = OwnAddressForLink(cfg, addr);
  req.from = link->name.empty() ? "SysOp" : link->name;
  req.subject = kHandSubject;
  req.fake = true;
  manager.Process(
      req, AuthStatus::kAccepted, [&text](File& f) { WriteAll(f, text); }, RequestMark{});
  return manager.outcome();
}

}  // namespace kv
