// The rollback journal that makes each step of the revision chain atomic.
//
// While a step runs, the record-file layer announces every change before it
// makes it. The journal first keeps what the change would lose (a second name
// for a file about to be renamed over or erased, a copy of one about to be
// truncated or written in place) and notes every file that comes into being;
// its manifest is on the disk before the change goes ahead. Writing the
// step's new revision into orvane.dat commits the step, and the journal then
// goes. At start, a journal whose revision is still the installation's
// belongs to a step that never reached its stamp and is undone; one whose
// step's stamp is there is left over from a committed step and is dropped;
// a revision torn between the two is the stamp of a step whose every change
// was flushed, which the driver completes (see PlanRecovery).
//
// The manifest and "left" are written as support/journal_manifest.h
// describes; what a run does with a journal it finds at its start is
// support/journal_recovery.h.
//
// The journal hears of the changes through the gate of the file layer
// (support/change_gate.h), which also keeps the stop request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/change_gate.h"
#include "support/journal_folder.h"
#include "support/journal_kept_aside.h"
#include "support/journal_manifest.h"
#include "support/journal_recovery.h"
#include "support/path_table.h"
#include "support/read_guard.h"
#include "support/result.h"
#include "support/status.h"

namespace orvane {

/// What a journal covers.
enum class JournalKind { kStep, kRestore };

class StepJournal : public ChangeObserver {
 public:
  StepJournal() = default;
  /// A journal neither committed nor rolled back stays on the disk, for the
  /// next run to undo.
  ~StepJournal() override;
  StepJournal(const StepJournal&) = delete;
  StepJournal& operator=(const StepJournal&) = delete;

  /// Starts the journal of a step that begins at `revision` and stamps `to`
  /// (empty: not noted), in `folder`, and makes it the one the record-file
  /// layer reports to. A journal already in the folder that notes nothing
  /// to undo is dropped first; one that does refuses the start. A journal
  /// that cannot be made leaves nothing behind; the failure says why.
  Status Begin(const std::string& folder, const std::string& revision,
               const std::string& to = {}, JournalKind kind = JournalKind::kStep);
  /// Keeps every file of `paths` ahead of a batch of renames over them, with
  /// one flush of the manifest for all. A path `regular` says holds a
  /// regular file is kept by a second name without a look of its own.
  Status KeepBeforeReplacing(const std::vector<std::string>& paths,
                             const std::vector<bool>& regular) override;
  Status KeepBeforeReplacing(const std::vector<std::string>& paths) {
    return KeepBeforeReplacing(paths, {});
  }
  /// Notes every path of `paths` that names nothing yet as one the step
  /// brings into being, with one flush of the manifest for all; their
  /// creation then needs no flush of its own. A path that exists, or that
  /// could not be looked at, is left to be noted when it is made.
  Status NoteBeforeCreating(const std::vector<std::string>& paths) override;
  /// Keeps the bytes of every existing file of `paths` (links followed)
  /// ahead of their rewriting in place, with one flush for all: those of
  /// small files in the step's pack, the others as copies.
  Status NoteBeforeRewriting(const std::vector<std::string>& paths) override;
  /// As NoteBeforeRewriting, a small file of `files` kept in the pack from
  /// the bytes given, with the status given: the file is not read again.
  Status NoteBeforeRewritingAsRead(const std::vector<FileAsRead>& files) override;
  /// The step is stamped: drops the journal. Once its manifest is removed
  /// the journal is no longer active, whatever the rest of the drop gives;
  /// a failure, of the manifest's removal or after it, says why.
  Status Commit();
  /// Undoes every change of the step, newest first, then drops the journal;
  /// a journal that could not be undone whole stays for the next run, and
  /// the failure says where the undo stopped.
  /// What the undo kept aside is told in `*kept_aside`, when given.
  Status RollBack(std::vector<KeptAside>* kept_aside = nullptr);
  /// Begun, and neither committed nor rolled back yet.
  bool active() const { return begun_; }
  /// A change was refused because the journal could not cover it. The step
  /// must not be stamped then, even where its conversions took the refusal
  /// for a file to pass over.
  bool failed() const { return !refusal_.ok(); }
  /// The first change refused: the path whose change the journal could not
  /// cover, and why, with the system's reason of the call that failed where
  /// one did; success while none was.
  const Status& refusal() const { return refusal_; }

  // What the record-file layer reports (see the Before... functions of support/change_gate.h).
  Status NoteRewrite(const std::string& path) override;
  Status NoteRemoval(const std::string& path) override;
  Status NoteRename(const std::string& from, const std::string& to) override;
  /// Writes what `path` is like now that the step is done with it, where
  /// the undo would put a kept file or kept bytes back there.
  void NoteLeft(const std::string& path, const struct stat* now, Left left) override;

 private:
  enum class Need {
    kRewrite,  // the file's bytes change: keep a copy, or note its creation
    kRewriteIfThere,  // the same where there is a file, else nothing
    kRemove,   // the file loses its name: keep it under a second name
    kReplace,  // another file takes the name: keep it, or note its creation
  };
  struct Batch {
    struct Pending {
      char tag;
      int index;
      std::string path;
      PackedPlace place = {};  // of a packed entry
      KeptFacts kept = {};     // of a kept entry
      bool ahead = false;      // kept ahead of the writes, which may not come
    };
    std::vector<Pending> entries;
    std::string packed;      // kept bytes not yet written to the pack
    bool packs = false;      // the pack holds bytes of this batch
    bool pack_made = false;  // the pack got its name in the folder
    std::vector<std::string> paths;
    std::vector<int> links;        // per path: the kept file that is a second name of it, or -1
    std::vector<bool> puts_back;   // per path: kept, not noted as made by the step
    std::set<std::string> listed;  // the paths, looked up as the batch grows
    bool named = false;            // a kept file got its name in the folder
    void Add(const std::string& path, int link, bool kept = true) {
      paths.push_back(path);
      links.push_back(link);
      puts_back.push_back(kept);
      listed.insert(path);
    }
  };
  // Pack's answer for a file it leaves to the other ways of keeping.
  static constexpr ResultCode kNotPacked = 151;
  // KeepByLink's answer for a file it could not give a second name.
  static constexpr ResultCode kNotLinked = 152;
  Status Note(const std::string& path, Need need, Batch* batch, bool regular = false);
  Status Keep(const std::string& path, bool copy, Batch* batch);
  Status Pack(const std::string& path, Batch* batch);
  Status KeepAhead(const std::string& target, const FileAsRead* read, Batch* batch);
  Status PackAsRead(const std::string& path, const FileAsRead& file, Batch* batch);
  Status Packed(const std::string& path, const struct stat& info, size_t start, Batch* batch);
  Status WritePacked(Batch* batch);
  Status KeepByLink(const std::string& path, Batch* batch);
  void Kept(const std::string& path, int link, const KeptFacts& facts, Batch* batch);
  Status SeparateKept(const std::string& path, int index);
  Status Flush(Batch& batch);
  Status FlushNames() const;
  /// Keeps `failure`, met covering a change of `path`, as the first
  /// refusal where there was none yet; gives `failure`.
  Status Refuse(const Status& failure, const std::string& path);
  /// A change refused for `failure` (success for none), told as the first
  /// refusal.
  Status Refused(const Status& failure) const;
  Status WriteLeft(const std::string& path, const ChangeMarks& marks);
  void CloseManifest();

  std::string folder_;
  bool begun_ = false;
  int manifest_fd_ = -1;
  int left_fd_ = -1;  // the file of what the step left
  int kept_count_ = 0;
  // The kept file that holds the bytes of the step's small rewritten files,
  // once there is one, and how many bytes it holds.
  int pack_index_ = -1;
  int pack_fd_ = -1;
  int64_t pack_size_ = 0;
  uint64_t crc_ = 0;  // the CRC-64 register run over the manifest so far
  Status refusal_;  // the first failure; every later change is refused
  // Paths already journaled in this step, each with the kept file that is a
  // second name of it (or -1, in noted_links_ by the path's number): their
  // later changes need nothing more.
  PathTable noted_;
  std::vector<int> noted_links_;
  // Per noted path: kept ahead of its rewriting, and whether the step has
  // written into it since.
  enum Ahead : uint8_t { kNotAhead, kAheadUnwritten, kAheadWritten };
  std::vector<uint8_t> noted_ahead_;
  // Per noted path: whether an undo puts something back there (a kept file
  // or kept bytes), and whether "left" says what the step left there.
  enum Backing : uint8_t { kNothingBack, kPutBack, kPutBackLeft };
  std::vector<uint8_t> noted_left_;
  // The noted paths "left" says a file of several names was left at, by
  // the file (device and inode): a change of one name (a rename, a link)
  // moves the change time of all.
  std::map<std::pair<uint64_t, uint64_t>, std::vector<uint32_t>> left_names_;
  void LeaveNamesOf(const struct stat& file, uint32_t index, const ChangeMarks& marks);
  void MarkNoted(const std::string& path, int link, bool puts_back);
};

/// While alive, a committed step's kept files stay in its journal folder (a
/// later step's journal goes on beside them, its own kept files numbered
/// after them) and are removed when the scope ends, under the caller's lock.
/// A file system frees the inodes and blocks of a whole run's old files at
/// once then, and files the later steps create are not made beside inodes it
/// has just freed, which some file systems pass over one by one. A folder
/// without its manifest holds nothing to undo, so a crash meanwhile leaves no
/// more than litter that the next start removes.
class DeferredJournalDrop {
 public:
  DeferredJournalDrop();
  ~DeferredJournalDrop();
  /// Removes what the committed steps kept so far, now; a failure where the
  /// folder could not be removed.
  Status Drop();
  DeferredJournalDrop(const DeferredJournalDrop&) = delete;
  DeferredJournalDrop& operator=(const DeferredJournalDrop&) = delete;
};

}  // namespace orvane
