#pragma once
// The updater's side on disk, all in the folder ".update" of the installation: the update
// record "state.json", the swap of the executables with their backups in "backup/", the restore
// that puts the backups back (the failed version kept in "failed/"), the commit of a confirmed
// update and the rollback of one that was not. The record is written to "state.json.tmp",
// synced and renamed over "state.json", so a crash leaves the old record or the new one.
// Folders are made for the owner only (".update" too, from its creation), the record readable
// by the owner only. Links are never followed there: ".update", a folder in it or the record as
// a link is refused.
// A kill at any point of a swap or a restore leaves every installed executable whole, old or
// new, never missing: the old files are hard-linked into "backup/" and the record saved
// "swapping" before the first rename; each new file then replaces its old one with one rename;
// a restore renames each backup over its installed file in the same way. A restore can run
// again after a kill and ends in the same place, so a boot that finds a "swapping" record rolls
// the half-done swap back. A rollback likewise saves the record "rolling-back", with its reason
// and the version marked bad, before the first file moves, and a boot that finds it finishes
// the restore: a kill at any step keeps what the rollback knew.
// Threads: a store has no state of its own beyond its folder; the updater's single install task
// and its lock make it the folder's only writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"

namespace kindrel::updater {

using Phase = std::string;
inline const Phase kPhasePending = "pending";           // swapped, not confirmed yet
inline const Phase kPhaseCommitted = "committed";       // confirmed healthy
inline const Phase kPhaseRolledBack = "rolled-back";    // the previous files restored
inline const Phase kPhaseSwapping = "swapping";         // backups made, files being moved in
inline const Phase kPhaseRollingBack = "rolling-back";  // marked bad, backups being put back

inline constexpr std::string_view kWorkDir = ".update";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTemp = "state.json.tmp";
inline constexpr std::string_view kDownloadDir = "download";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kFailedDir = "failed";

// The starts a pending version gets to confirm itself; the next one rolls it back.
inline constexpr int kMaxAttempts = 3;

// Installed executables are moved only by rename and link, and each is announced to this hook
// first: a crash test kills the process there. Empty outside tests.
using ChangeHook = std::function<void(std::string_view step)>;

// The update record, state.json's object. Every key is left out when empty; times are RFC 3339
// with their fraction of a second.
struct record {
  Phase phase;
  std::string from;      // the cleaned version that ran at the swap
  std::string to;        // the release version installed
  int64_t attempts = 0;  // starts counted by the new version's own boot check
  int64_t starts = 0;    // starts counted by the service unit's step before the program runs
  std::vector<std::string> files;  // names the swap replaced, in swap order
  std::vector<std::string> added;  // of files: those the installation did not have before
  std::string startedAt;
  std::string finishedAt;
  std::string error;                     // why it was rolled back
  std::vector<std::string> badVersions;  // every version ever rolled back, each once

  friend bool operator==(const record&, const record&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using common::json::OmitEmpty;
    return std::tuple(
        Field("phase", &record::phase, OmitEmpty), Field("from", &record::from, OmitEmpty),
        Field("to", &record::to, OmitEmpty), Field("attempts", &record::attempts, OmitEmpty),
        Field("starts", &record::starts, OmitEmpty), Field("files", &record::files, OmitEmpty),
        Field("added", &record::added, OmitEmpty),
        Field("startedAt", &record::startedAt, OmitEmpty),
        Field("finishedAt", &record::finishedAt, OmitEmpty),
        Field("error", &record::error, OmitEmpty),
        Field("badVersions", &record::badVersions, OmitEmpty));
  }
};

// ".update" or a folder in it that is a link (or no folder at all): what the update does there
// would reach the link's target, a clean-up emptying it, a chmod opening or closing it.
inline const common::Error ErrNotOwnFolder{"a link or not a folder"};

// The record as state.json holds it: two-space indentation and a final line break.
common::Result<std::string> encodeRecord(const record& r);
// A record from state.json's bytes; its times must read as RFC 3339.
common::Result<record> decodeRecord(std::string_view text);

class store {
 public:
  using NowFunc = std::function<utils::SysTime()>;

  // now: the clock of startedAt and finishedAt; empty: the system's.
  explicit store(std::string installDir, NowFunc now = {}, ChangeHook beforeChange = {});

  const std::string& installDir() const { return installDir_; }
  // The installed file of that name, the folder ".update", a name inside ".update".
  std::string installed(std::string_view name) const;
  std::string workDir() const;
  std::string sub(std::string_view name) const;

  // Makes ".update" and, when name is given, the folder of that name in it (each for the owner
  // alone from its creation) and leaves them to the owner alone. A link in their place fails
  // with ErrNotOwnFolder; nothing is done through it.
  common::Status makeDir(std::string_view name = {}) const;

  // No state.json: an empty record. Fails with "read update state: ..." or "decode update
  // state: ...".
  common::Result<record> load() const;
  common::Status save(const record& r) const;

  // Links each installed executable of the staged names (name -> staged path) into backup/,
  // saves the record "swapping", renames each staged file over its installed one and saves the
  // record pending. A failure puts back what was replaced and the record as it was.
  common::Result<record> swap(const std::map<std::string, std::string>& files, record r) const;
  common::Status replace(const std::string& name, const std::string& staged) const;
  // For each of the record's files: its backup renamed over the installed file (the replaced
  // one linked into failed/ first), or, for an added one, the installed file moved to failed/.
  // A name whose backup is gone was restored already. Every failure is collected.
  common::Status restore(const record& r) const;
  // Removes folders of ".update" with their content; failures are ignored.
  void cleanup(const std::vector<std::string_view>& names) const;

  // Saves the record rolling back (reason and bad version in it), restores its files and saves
  // it rolled back. A failed restore leaves it rolling back, for the next start to finish.
  common::Result<record> rollback(const std::string& reason, record r) const;
  // The rest of a rollback whose record says rolling back: its files restored, saved rolled
  // back.
  common::Result<record> finishRollback(record r) const;
  // Whether a restore has begun on the record's files: a replaced file's backup is gone, or an
  // added file is no longer installed. A swap leaves every one in place until its commit.
  bool restoreBegan(const record& r) const;
  common::Result<record> commit(record r) const;
  // Puts back the files of a swap that a crash cut short and saves the record rolled back; the
  // version is not marked bad, it never ran.
  common::Result<record> undoSwap(record r) const;

 private:
  std::string now() const;
  // ".update" and, when name is given, the folder of that name in it: each missing or a folder
  // of its own (ErrNotOwnFolder otherwise).
  common::Status checkDir(std::string_view name = {}) const;
  common::Status rename(const std::string& from, const std::string& to,
                        bool* missing = nullptr) const;
  common::Status link(const std::string& from, const std::string& to) const;
  common::Status saveOrRemove(const std::optional<record>& r) const;

  std::string installDir_;
  NowFunc now_;
  ChangeHook beforeChange_;
};

}  // namespace kindrel::updater
