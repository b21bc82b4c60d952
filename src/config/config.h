#pragma once

// The typed configuration of one run, read once at start-up from the main
// configuration file and its companions. Area records themselves live in
// the configuration work files (see area_store.h); what is here stays in
// memory for the whole run.
//
// Errors: nothing here fails; a lookup that finds nothing says so (nullptr).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/routes.h"
#include "run/address.h"
#include "run/pathmap.h"

namespace kv {

// Area types, named by the area keywords of the keyword table. The numbers
// are those of the historical table (an area keyword's position minus 16).
enum AreaType : int16_t {
  kNetArea = 0,
  kEchoArea = 1,
  kBadArea = 2,
  kDupeArea = 3,
  kLocalArea = 4,
  kDeletedArea = 9,
  kDefaultAreaTemplate = 66,
};
// Index entries whose type is at least this mark areas deleted by the Echo
// Manager during the run.
inline constexpr int16_t kDeletedTypeMark = 100;

// A full area record (kept in the area work file).
// The formats a message area can be kept in (-$J: JAM; Squish without).
enum class AreaFormat : uint8_t { kSquish = 0, kJam = 1 };
// The file whose presence says that `path` holds a base of the format:
// path + ".sqd" for Squish, path + ".jhr" for JAM.
std::string BaseFileOf(AreaFormat format, const std::string& path);
// "Squish" or "JAM".
const char* FormatName(AreaFormat format);

struct AreaRecord {
  std::string tag;   // at most 59 characters
  std::string path;  // at most 255 characters; NetArea paths end with "/"
  char group = ' ';
  int16_t type = kEchoArea;
  uint16_t days = 0;                        // -$D
  uint16_t max_msgs = 0;                    // -$M
  uint16_t skip = 0;                        // -$S
  bool passthrough = false;                 // -0
  uint16_t reply_link = 0;                  // -$L
  bool kill_dupes = false;                  // Killdupes, -$BK / -$BN
  bool own_dupe_setting = false;            // -$BK or -$BN given
  bool keep_control = false;                // -$@
  AreaFormat format = AreaFormat::kSquish;  // -$J: JAM
  uint32_t dupe_ring = 0;                   // -$B..., else Duplicates for NetArea/EchoArea
  uint32_t filedir_pos = 0;                 // -$F text in the file directory work file
  uint32_t filedir_len = 0;
  int16_t deletion_date = 0;  // DeletedArea: ((year*16+month)*32+day) cut to 16 bits
  AddressEntry address;       // -P, else the main address
  std::vector<std::pair<uint16_t, uint16_t>> extra_pairs;  // -+a/b
  AddressList links;
  uint16_t work_flag = 0;

  bool is_echo() const { return type == kEchoArea; }
};

// One record of the area index (85 bytes in the area index file).
struct AreaIndexEntry {
  std::string tag;               // 60-byte field
  uint32_t record_pos = 0;       // position of the area record in the area work file
  uint32_t desc_pos = 0;         // position of the description (0: none)
  uint32_t bytes_tossed = 0;     // run statistics
  uint16_t pre_export_done = 0;  // the toss exported this area's waiting mail already
  int16_t type = kEchoArea;
  // Run statistics, counted in 32 bits: one area may take more than
  // 65 535 messages in a run. The index file keeps 16-bit fields for them;
  // it is written when the area is stored, before anything is counted.
  uint32_t tossed = 0;
  uint32_t sent = 0;
  uint32_t dupes = 0;
  uint16_t desc_len = 0;
  char group = ' ';
  // This run put the area into the echo list (kept in memory only).
  bool listed = false;
};

// A link (Link and LinkManager lines).
struct LinkRecord {
  AddressEntry address;            // its text field is the box suffix (^2)
  int16_t autocreate = 0;          // +A / -A
  uint16_t outbound_style = 0;     // +B 1, +T 2, +I 4
  int16_t hold = 0;                // +H / -H
  int16_t bundle_naming = 0;       // +S 1, -S -1, +X 2, -X -2, +Z 10
  bool auto_subscribe = false;     // !
  uint16_t kill_days = 0;          // %n
  bool point_link = false;         // +L
  int16_t restricted = 0;          // +R / -R
  int16_t add_to_bundle = 0;       // +C / -C
  bool no_kill_report = false;     // +N
  bool uplink = false;             // +U
  uint16_t manager_level = 0;      // LinkManager
  uint16_t box_style = 0;          // ^0 ^1 ^2
  int16_t send_rules = 0;          // +D / -D
  uint32_t pkt_size_limit = 0;     // first number
  uint32_t bundle_size_limit = 0;  // number after ","
  uint32_t options = 0;            // which options the line gave
  uint32_t bytes_sent = 0;         // run statistics
  std::string packer;              // &, at most 9 characters
  std::string manager_password;    // #, at most 71
  std::string groups;              // $, at most 52
  std::string ro_groups;           // $-, at most 52
  std::string name;                // ~, at most 35
  std::string packet_password;     // ?, at most 8
  std::string autosub_mask;        // !, at most 60

  // Password level, bits 20-21 of the option word: 1 writes the packet
  // password into our packets, 2 requires it on packets from the link.
  unsigned password_level() const { return (options >> 20) & 3u; }
};

// Option bits of a link line.
enum LinkOption : uint32_t {
  kLinkOptSize = 0x1,
  kLinkOptBundleSize = 0x2,
  kLinkOptManagerPassword = 0x4,
  kLinkOptRoGroups = 0x8,
  kLinkOptGroups = 0x10,
  kLinkOptPacker = 0x20,
  kLinkOptAutoSub = 0x40,
  kLinkOptKill = 0x80,
  kLinkOptName = 0x100,
  kLinkOptPassword = 0x200,
  kLinkOptA = 0x400,
  kLinkOptStyle = 0x800,
  kLinkOptC = 0x1000,
  kLinkOptH = 0x2000,
  kLinkOptL = 0x4000,
  kLinkOptN = 0x8000,
  kLinkOptR = 0x10000,
  kLinkOptS = 0x20000,
  kLinkOptU = 0x40000,
  kLinkOptZ = 0x80000,
  kLinkOptLevelShift = 20,
  kLinkOptBox = 0x400000,
};

struct InboundDir {
  enum Kind { kInbound, kSecure, kWorkDir };
  std::string path;  // with trailing "/"
  bool secure = false;
  Kind kind = kInbound;
};

struct AreaAlias {
  FtnAddress link;
  std::string link_tag;   // at most 60
  std::string local_tag;  // at most 60
};

struct GroupName {
  char group = ' ';
  std::string description;  // at most 256
};

// The fields of a message that a carbon rule compares (its kind, bits).
inline constexpr unsigned kCarbonTo = 1;
inline constexpr unsigned kCarbonFrom = 2;
inline constexpr unsigned kCarbonSubject = 4;

struct CarbonRule {
  bool by_address = false;    // first word began with "%"
  std::string name;           // at most 35
  FtnAddress addr;            // parts may be 0xFFFF
  std::string area;           // at most 59
  unsigned kind = kCarbonTo;  // kCarbonTo, kCarbonFrom, kCarbonSubject
  std::string reply_file;     // resolved; only for to/from rules
  bool move = false;          // CarbonMove
  bool exact = false;         // the Exact forms
};

struct DomainGate {
  FtnAddress origin_pattern;  // <address, zone 0 = not used
  FtnAddress link_pattern;    // >address, zone 0 = not used
  FtnAddress use_address;     // =address, zone 0 = none given
  unsigned flags = 0;         // H 1, M 2, O 4, S 8
  std::string origin_text;    // $"...", at most 70
  bool group_mode = false;    // &%Group
  std::string groups;         // at most 52
  std::string area_mask;      // at most 59; "*" for &%All
};
enum DomainGateFlag : unsigned {
  kGateAddress = 1,
  kGateMsgid = 2,
  kGateOrigin = 4,
  kGateSeenBy = 8
};

struct ZoneGate {
  FtnAddress gate;
  std::vector<std::pair<uint16_t, uint16_t>> seenby;  // net/node pairs, sorted
};

struct LinkAdvanced {
  FtnAddress link;
  std::string directory;      // $directory (file box)
  std::string template_area;  // #text: tag of the template area for AutoCreate
  FtnAddress address;         // =address
};

struct ManagerUplink {
  FtnAddress addr;
  std::string robot;      // at most 35
  std::string list_file;  // resolved
  std::string password;   // at most 71
};

struct Config {
  // Node, files and directories.
  AddressList addresses;  // our own addresses; the first is the main address
  const FtnAddress& main_address() const;
  bool has_node_address = false;  // some own address has point 0
  std::string config_path;        // resolved main configuration file
  std::vector<std::string> includes;
  std::string work_dir;  // with "/", the program directory when unset
  std::vector<InboundDir> inbounds;
  std::string outbound;       // base path, no trailing "/"
  std::string outbound_work;  // outbound + ".sq/"
  std::string work_outbound;  // WorkOutbound, default outbound_work
  std::string echo_path;
  std::string file_boxes;
  std::string flag_directory;
  uint16_t outbound_style = 1;  // 1 file boxes, 2 ArcMailAttach, 4 BinkMode
  std::string area_file;
  std::string areas_bbs;
  std::string compress = "compress.cfg";
  std::string routing = "route.cfg";
  std::string posting_file;
  std::string create_list;
  std::vector<std::string> semaphores;
  std::string netmail_semaphore;
  std::string echomail_semaphore;
  uint32_t umask = 0;
  PathMap path_map;

  // Logging and run behaviour.
  std::string log_file;
  uint16_t log_level = 0;
  bool log_level_show = false;
  bool keep_log_open = false;
  std::string badlog_file;
  std::string badlog_template;
  uint32_t buffers = 0;             // clamped to 2048..64000 after reading
  uint16_t area_buffer = 0;         // 1..8 after reading
  uint32_t duplicates = 0;          // largest dupe ring of any area (the ring limit)
  uint32_t duplicates_keyword = 0;  // the Duplicates keyword's own value
  bool kamikadze = true;
  bool safe_writes = false;
  bool visual_sleep = false;
  bool toss_statistic = false;
  bool send_statistic = false;
  bool save_temp_echolog = false;
  bool secure = false;
  uint32_t unpack_min_space = 0;
  uint32_t toss_min_space = 0;
  // The lines the reader could not use as they stood, as shown on the
  // screen while loading; the log is configured here too, so they are
  // written to it once it has been opened.
  std::vector<std::string> load_warnings;

  // Inbound and tossing.
  bool auto_create = false;
  bool auto_create_from_bad = false;
  bool kill_dupes = false;
  bool kill_in_transit = false;
  bool strip_attributes = false;
  bool add_kill_sent = false;
  bool strip_extended = false;
  bool strip_to_fts = false;
  bool force_intl = false;
  bool netmail_dupes = false;
  bool carbon_from_netmail = false;
  bool dupe_look_path = true;
  AddressList add_to_seen;
  bool has_del_from_seen = false;
  uint16_t del_from_seen_net = 0;
  uint16_t del_from_seen_node = 0;
  AddressList tiny_seenbys;
  bool enable_self_akas = false;
  uint16_t save_control_info = 0;  // 1 No, 2 Path
  uint16_t save_left_kludges = 0;  // 1 No
  std::string forward_string = "@Return* Copied from area @Area by Velmora Tosser *@Return@Return";
  bool carbon_set_local = false;
  bool do_not_carbon_from_passthru = false;
  std::vector<CarbonRule> carbon_rules;
  bool batch_unarc = false;
  bool single_pass = false;
  bool sort_arcmail_bundles = false;
  uint16_t extension_shift = 0;
  uint16_t pack_frequency = 0;  // 1 Packet
  bool do_not_toss_if_damaged = false;
  bool do_not_search_inbound_pkt = false;
  std::string before_unpack;
  std::string after_unpack;
  std::string after_unpack_all;
  bool rename_bad = false;
  bool quiet_arc = false;
  uint16_t locked_area_behavior = 0;  // 1 NoLock, 2 ToBad, 4 BackUp
  bool external_limits = false;
  bool groups_ignore_case = false;
  bool password_ignore_case = false;
  bool first_good_name = false;
  bool long_area_path = false;
  AreaRecord default_area;  // template of created areas (type 66)
  std::string default_description = "Description not available";
  std::string default_filedir;
  std::vector<AreaAlias> area_aliases;  // sorted by link tag, letter case ignored
  std::vector<GroupName> group_names;
  std::string area_list_file;  // MakeAreaList
  std::string area_list_template;
  bool area_list_show_all = false;
  bool echo_only_area_list = false;
  std::string netmail_inbound;  // NetArea tags
  std::string netmail_outbound;
  std::string netmail_manager;
  std::string netmail_inbound_dir;  // derived after reading
  std::string netmail_outbound_dir;
  std::string netmail_manager_dir;
  std::string first_netarea_tag;
  size_t longest_tag = 0;

  // Outbound and packing.
  std::vector<LinkRecord> links;
  std::string default_packer;
  uint32_t max_pkt_size = 0;
  uint32_t max_archive_size = 0;
  bool add_to_arc = false;
  bool auto_send = false;
  bool pack_netmail = false;
  RouteRules routes;          // route.cfg, read only with PackNetmail
  uint16_t export_style = 0;  // 1 Safe
  bool fixed_out_address = false;
  bool scan_passthrough = false;
  bool purge_passthrough = false;
  bool preserve_path = false;
  std::vector<ZoneGate> zone_gates;
  std::vector<DomainGate> domain_gates;
  std::vector<LinkAdvanced> link_advanced;
  uint16_t box_style = 0;
  std::string box_suffix;           // BoxStyle 2
  uint16_t bink_sent_behavior = 0;  // 1 Truncate
  bool bink_generate_dlo = false;
  bool do_not_check_bsy = false;
  bool do_not_check_csy = false;
  bool do_not_check_fd = false;
  // BusyFlagMaxAge: minutes after which any busy flag counts as stale and
  // is taken over; 0 takes over only our own flags whose process is gone.
  uint32_t busy_flag_max_age = 0;
  std::string before_pack;
  std::string after_pack;
  std::string kill_template;

  // Echo Manager.
  std::vector<std::string> manager_names;
  std::vector<std::string> manager_ignore_from;
  std::vector<ManagerUplink> manager_uplinks;
  std::string manager_from_name = "Velmora Tosser";
  std::string manager_forward_name = "Velmora Tosser";
  std::string manager_subj = "Reply from Velmora Tosser Echo Manager";
  std::string manager_help;
  std::string manager_template;
  std::string manager_bad_template;
  std::string manager_desc;
  std::string manager_hide;  // at most 26
  bool manager_kill = false;
  bool manager_rescan = false;
  bool manager_kill_orphan = false;
  bool manager_hide_restricted = false;
  bool manager_reply_direct = false;
  bool manager_send_rules = false;
  uint16_t manager_sort_enable = 0;  // 1, 2 Name, 4 Group
  uint16_t manager_string = 0;       // 60..78
  uint32_t manager_size = 0;         // at least 2048
  uint16_t manager_rescan_days = 0;
  char manager_guard_char = '#';
  bool list_as_avail = false;
  bool list_as_full = false;
  uint16_t deleted_area_days = 0;
  bool del_killed_passthru = false;

  // Maintenance, linking, posting.
  uint16_t purge_analyse = 0;  // 1, 2 Improved, 3 with PurgeProcents
  uint16_t purge_procents = 0;
  bool purge_kill_trash = false;
  bool purge_last_read = false;
  std::string untoss_dir;
  bool untoss_kill = false;
  uint16_t link_type = 0;  // 1 Subj, 2 Flat, 3 TimEd, 4 None
  uint16_t link_length = 0;
  bool link_netmail = false;
  uint32_t link_netmail_size = 0;
  uint16_t link_fverb_step = 0;
  std::string origin;  // at most 80
  bool translate_rus_hp = false;
  // Charset: the character set named in the CHRS control line of the
  // messages the node writes itself when their text is not 7-bit; empty
  // names none.
  std::string charset;

  // Lookups.
  // The link whose address equals `a` exactly, or nullptr.
  LinkRecord* FindLink(const FtnAddress& a);
  const LinkRecord* FindLink(const FtnAddress& a) const;
  bool IsOwnAddress(const FtnAddress& a) const { return addresses.Contains(a); }
  // AreaAlias: the local tag for a tag that arrives from `link`, or the
  // tag unchanged.
  std::string IncomingTag(std::string_view tag, const FtnAddress& link) const;
  // AreaAlias: the entry to use when writing `local_tag` to `link`.
  const AreaAlias* OutgoingAlias(std::string_view local_tag, const FtnAddress& link) const;
};

}  // namespace kv
