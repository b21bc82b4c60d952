#pragma once

// The inside of the Echo Manager: one request at a time, read line by
// line, each line a command that either writes a reply of its own (lists,
// status, help) or adds to the request's change list (subscriptions) or
// changes the working copy of the link's record (settings). After the last
// line the change list is applied to the configuration files and the
// settings are written back. Used by the files of src/manager only.
//
// Errors: as manager.h says.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/config.h"
#include "config/line_reader.h"
#include "manager/answer_journal.h"
#include "manager/areas.h"
#include "manager/commands.h"
#include "manager/config_files.h"
#include "manager/manager.h"
#include "manager/reply.h"

namespace kv {

enum class AuthStatus { kAccepted, kWrongPassword, kUnknownLink };

enum class ChangeOp { kAdd, kRemove, kPassivate, kActivate };

// The life of a change record while the change list is applied.
enum class ChangeStatus {
  kNew,
  kApplied,       // its EchoArea line was found and handled
  kFoundDeleted,  // the tag stands on a DeletedArea line
  kRestore,       // that line is to become an EchoArea line again
  kDropDeleted,   // that line is to go: another uplink supplies the area
  kRestored,
  kApplyAfterRestore,
  kDone,
  kNotFound,
};

struct ChangeRecord {
  std::string tag;  // at most 59 characters
  ChangeOp op = ChangeOp::kAdd;
  ChangeStatus status = ChangeStatus::kNew;
  bool bulk = false;          // chosen by mask, group or all: refusals are not reported
  bool was_passive = false;   // an activation found the link passive
  bool took_effect = false;   // the area line was changed as asked
  FtnAddress deleted_uplink;  // the first link of the tag's DeletedArea line
};

// The changes a request asks for, one record per tag (letter case
// ignored) in the order the tags were first seen.
class ChangeList {
 public:
  // Appends a record, or gives the tag's record the new operation and
  // bulk flag and starts it afresh.
  void Add(std::string_view tag, ChangeOp op, bool bulk);
  // The position of the tag's record, or -1.
  long IndexOf(std::string_view tag) const;
  std::vector<ChangeRecord>& records() { return records_; }
  bool empty() const { return records_.empty(); }

 private:
  std::vector<ChangeRecord> records_;
  std::unordered_map<std::string, size_t> by_tag_;  // upper case
};

// A request of the node to an uplink's robot: "+TAG" or "-TAG".
struct UplinkRequest {
  FtnAddress uplink;
  std::string tag;
  bool add = true;
  bool sent = false;
};

// How a request file is marked once its answer is committed (see
// answer_journal.h); an empty path for a request given by HAND.
struct RequestMark {
  std::string path;
  uint32_t header_crc = 0;  // RequestHeaderCrc of the file as it was read
  bool kill = false;        // ManagerKill
};

// A request as the intake hands it over.
struct ManagerRequest {
  FtnAddress origin;
  FtnAddress destination;  // our address the request was sent to
  std::string from;
  std::string subject;
  bool fake = false;  // from the HAND command
};

// The state of one request.
struct Session {
  ManagerRequest req;
  AuthStatus auth = AuthStatus::kUnknownLink;
  long link = -1;      // the requesting link in cfg.links
  LinkRecord working;  // its working copy, changed by settings commands
  bool status_change = false;
  // The address subscriptions act for (changed by %Address) and the
  // record whose groups govern them.
  FtnAddress acting;
  LinkRecord acting_link;
  uint16_t switch_level = 0;
  uint32_t rescan_days = 0;
  bool send_rules = false;
  ChangeList changes;
  std::vector<UplinkRequest> uplink_requests;
  std::vector<RescanOrder> rescans;
  ReplyHeader header;
  std::string reply;           // the reply being gathered
  std::string settings_notes;  // settings commands that were refused
};

// What one pass over a configuration file does besides its text. Kept
// aside while the file is edited and put into effect only once the file
// has its new text (or needed none), so that a file that could not be
// rewritten leaves no trace in the reply, the log or the uplink requests.
// The work file a request's text is read from while it is answered.
inline constexpr char kRequestTextFile[] = "tempsqd.$$$";

struct PassEffects {
  std::vector<ChangeRecord> records;  // the change list as the pass leaves it
  std::string reply;
  std::vector<UplinkRequest> uplink_requests;
  std::vector<std::string> reported;       // logged at level 6 and put in the report file
  std::vector<std::string> logged;         // logged at level 6
  std::vector<std::string> deleted_tags;   // areas now on DeletedArea lines
  std::vector<std::string> expired_bases;  // Squish bases to remove (DelKilledPassThru)
  std::vector<std::pair<std::string, AddressList>> area_links;  // areas whose links changed
};

// Our address for requests to an uplink: the first own address with its
// zone when neither is a point, else the first with its zone, net and
// node, else the main address.
FtnAddress UplinkOrigin(const Config& cfg, const FtnAddress& uplink);
// The header of the node's requests to an uplink's robot: from our
// address for it (ManagerForwardName) to the robot, the uplink's password
// as Subject.
ReplyHeader UplinkHeader(const Config& cfg, const ManagerUplink& uplink);

// Which uplinks offer which areas, read once per request from their list
// files.
class UplinkLists {
 public:
  explicit UplinkLists(Files& files) : files_(files) {}
  // True when the first word of a line of the uplink's list equals the
  // tag (letter case ignored). A list that cannot be read offers nothing.
  bool Offers(const ManagerUplink& uplink, std::string_view tag);
  void Forget() { lists_.clear(); }

 private:
  Files& files_;
  std::unordered_map<std::string, std::unordered_set<std::string>> lists_;  // by file
};

class EchoManager {
 public:
  explicit EchoManager(ManagerParts& parts);

  // Processes one request: `text` fills the request text file. The answer
  // is prepared out of sight, committed in the answer journal and then
  // made visible with the request's mark (answer_journal.h). False when it
  // could not be committed (a configuration file changed meanwhile): then
  // nothing of it is left and the request stays unmarked.
  bool Process(const ManagerRequest& req, AuthStatus auth, const std::function<void(File&)>& text,
               const RequestMark& mark);
  // Finishes the answer that an earlier run committed but did not finish,
  // and removes what a run that stopped earlier had prepared.
  void Recover();
  // Authentication of a request from `origin` with `subject`.
  AuthStatus Authenticate(const FtnAddress& origin, std::string_view subject) const;

  ReplyWriter& replies() { return replies_; }
  ManagerOutcome& outcome() { return outcome_; }
  time_t Now() const;

 private:
  // ---- reading the request (manager.cc)
  void Start(Session& s);
  void ReadLines(Session& s, File& text);
  bool Execute(Session& s, LineReader& lr, ManagerCommand c, std::string_view word);
  void SendReply(Session& s, std::string_view kind, bool with_template = true);
  bool Available(const Session& s, size_t pos) const;

  // One attempt at the answer: false when it could not be committed.
  bool Answer(const ManagerRequest& req, AuthStatus auth, File& text, const RequestMark& mark);

  // ---- committing an answer (answer.cc)
  void BeginAnswer();
  bool CommitAnswer(const RequestMark& mark);
  void DiscardAnswer();
  void FinishAnswer(const AnswerCommit& c, bool recovering);
  // Runs the answer's rescans, then removes the answer journal.
  void FinishRescans(const AnswerCommit& c);
  void MarkRequest(const AnswerCommit& c);
  void AppendReport(const AnswerCommit& c);
  void NumberReply(const std::string& staged, const std::string& dir);
  void SendListFile(const StagedListFile& f);

  // ---- subscriptions (subscriptions.cc)
  void SelectAll(Session& s, ChangeOp op);
  void SelectGroups(Session& s, std::string_view groups, ChangeOp op);
  void SelectTag(Session& s, std::string_view word, ChangeOp op);
  void PassiveActive(Session& s, LineReader& lr, ChangeOp op);
  void Rescan(Session& s, LineReader& lr);
  void ApplyChanges(Session& s);
  bool RewriteAll(Session& s);
  std::string EditAreas(Session& s, std::string_view old_text, PassEffects& fx);
  void EditEchoArea(Session& s, const ConfigLine& line, PassEffects& fx, std::string& out);
  void EditDeletedArea(Session& s, const ConfigLine& line, PassEffects& fx, std::string& out);
  bool Orphaned(const Session& s, bool passthrough, size_t links, bool changed) const;
  void MarkOrphaned(const std::string& tag, const std::string& line, size_t keyword_end,
                    const AddressList& links, PassEffects& fx, std::string& out);
  void CommitEffects(Session& s, PassEffects& fx);
  void ForwardToUplinks(Session& s);
  void SendRules(Session& s);
  void QueueUplinkRequest(Session& s, const FtnAddress& uplink, const std::string& tag, bool add);
  const ManagerUplink* OfferingUplink(std::string_view tag);
  bool DeletedFilesShared(const std::string& path);

  // ---- lists, queries, status and help (lists.cc)
  void Help(Session& s);
  void List(Session& s, LineReader& lr, ManagerCommand c);
  void Links(Session& s, LineReader& lr);
  void Status(Session& s);
  void Avail(Session& s, bool as_file);
  void ExtendedListAsFile(Session& s);
  void SendAsFile(Session& s, const std::string& text, const char* prefix);
  std::string ListText(Session& s, ManagerCommand c, ListOrder order);
  std::string AvailText();

  // ---- link settings (settings.cc)
  void Setting(Session& s, LineReader& lr, ManagerCommand c);
  void SwitchAddress(Session& s, LineReader& lr);
  void ApplyStatusChange(Session& s);
  bool RewriteLinkLines(const LinkRecord& link);

  ManagerParts& parts_;
  const ManagerRun& run_;
  Config& cfg_;
  AreaCatalog catalog_;
  ReplyWriter replies_;
  UplinkLists uplinks_;
  std::vector<std::string> archivers_;  // names of compress.cfg, in order
  // Paths of the areas of the index that are not deleted, read once when
  // an expired DeletedArea's files are to be removed.
  std::optional<std::unordered_set<std::string>> live_paths_;
  ManagerOutcome outcome_;
  // The answer of the request being processed, until it is committed.
  ConfigStage config_stage_;
  StagedReplies staged_;
  AnswerCommit answer_;
  // Changes of the run's own records, made once the answer is committed:
  // areas now on DeletedArea lines, and the link's new settings.
  std::vector<std::string> deleted_tags_;
  // The areas whose links the answer changes, and their new links.
  std::vector<std::pair<std::string, AddressList>> area_links_;
  std::optional<std::pair<size_t, LinkRecord>> link_update_;
};

}  // namespace kv
