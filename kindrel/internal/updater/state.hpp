#pragma once
// The updater's side on disk, all in the folder ".update" of the installation: the update
// record "state.json", the swap of the executables with their backups in "backup/", the restore
// that moves a failed version to "failed/" and the backups back, the commit of a confirmed
// update and the rollback of one that was not. The record is written to "state.json.tmp",
// synced and renamed over "state.json", so a crash leaves the old record or the new one.
// Folders are made for the owner only, the record readable by the owner only.
// Threads: a store has no state of its own beyond its folder; the updater's single install task
// and its lock make it the folder's only writer.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/error.hpp"
#include "common/json/json.hpp"
#include "kindrel/internal/utils/rfc3339.hpp"

namespace kindrel::updater {

using Phase = std::string;
inline const Phase kPhasePending = "pending";         // swapped, not confirmed yet
inline const Phase kPhaseCommitted = "committed";     // confirmed healthy
inline const Phase kPhaseRolledBack = "rolled-back";  // the previous files restored

inline constexpr std::string_view kWorkDir = ".update";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTemp = "state.json.tmp";
inline constexpr std::string_view kDownloadDir = "download";
inline constexpr std::string_view kStagingDir = "staging";
inline constexpr std::string_view kBackupDir = "backup";
inline constexpr std::string_view kFailedDir = "failed";

// The starts a pending version gets to confirm itself; the next one rolls it back.
inline constexpr int kMaxAttempts = 3;

// The update record, state.json's object. Every key is left out when empty; times are RFC 3339
// with their fraction of a second.
struct record {
  Phase phase;
  std::string from;  // the cleaned version that ran at the swap
  std::string to;    // the release version installed
  int64_t attempts = 0;
  std::vector<std::string> files;  // names the swap replaced, in swap order
  std::string startedAt;
  std::string finishedAt;
  std::string error;                     // why it was rolled back
  std::vector<std::string> badVersions;  // every version ever rolled back, each once

  friend bool operator==(const record&, const record&) = default;

  static constexpr auto JsonFields() {
    using common::json::Field;
    using common::json::OmitEmpty;
    return std::tuple(Field("phase", &record::phase, OmitEmpty),
                      Field("from", &record::from, OmitEmpty), Field("to", &record::to, OmitEmpty),
                      Field("attempts", &record::attempts, OmitEmpty),
                      Field("files", &record::files, OmitEmpty),
                      Field("startedAt", &record::startedAt, OmitEmpty),
                      Field("finishedAt", &record::finishedAt, OmitEmpty),
                      Field("error", &record::error, OmitEmpty),
                      Field("badVersions", &record::badVersions, OmitEmpty));
  }
};

// Creates dir (and its parents) and leaves it to the owner alone.
[[nodiscard]] common::Status makeOwnerDir(const std::string& dir);

// The record as state.json holds it: two-space indentation and a final line break.
[[nodiscard]] common::Result<std::string> encodeRecord(const record& r);
// A record from state.json's bytes; its times must read as RFC 3339.
[[nodiscard]] common::Result<record> decodeRecord(std::string_view text);

class store {
 public:
  using NowFunc = std::function<utils::SysTime()>;

  // now: the clock of startedAt and finishedAt; empty: the system's.
  explicit store(std::string installDir, NowFunc now = {});

  const std::string& installDir() const { return installDir_; }
  // The installed file of that name, the folder ".update", a name inside ".update".
  std::string installed(std::string_view name) const;
  std::string workDir() const;
  std::string sub(std::string_view name) const;

  // No state.json: an empty record. Fails with "read update state: ..." or "decode update
  // state: ...".
  [[nodiscard]] common::Result<record> load() const;
  [[nodiscard]] common::Status save(const record& r) const;

  // Moves each staged executable (name -> staged path) in, the installed one to backup/ first,
  // and saves the record pending. A failure puts back what was replaced and saves nothing.
  [[nodiscard]] common::Result<record> swap(const std::map<std::string, std::string>& files,
                                            record r) const;
  [[nodiscard]] common::Status replace(const std::string& name, const std::string& staged) const;
  // Moves each installed name to failed/ and its backup back; every failure is collected.
  [[nodiscard]] common::Status restore(const std::vector<std::string>& names) const;
  // Removes folders of ".update" with their content; failures are ignored.
  void cleanup(const std::vector<std::string_view>& names) const;

  // Restores the record's files and saves it rolled back; a failed restore leaves the record
  // as it was, unsaved.
  [[nodiscard]] common::Result<record> rollback(const std::string& reason, record r) const;
  [[nodiscard]] common::Result<record> commit(record r) const;

 private:
  std::string now() const;

  std::string installDir_;
  NowFunc now_;
};

}  // namespace kindrel::updater
