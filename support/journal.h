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
// The manifest, in the folder as "manifest", is appended to and flushed
// before each change it covers:
//
//   manifest := start stamp? kind? entry*
//   start    := "R 0 " text    the revision at which the step began
//   stamp    := "S 0 " text    the revision the step stamps (journals of
//                              earlier builds have none)
//   kind     := "T 0 " text    what the journal covers: "restore" for a
//                              restore; a step's journal has none
//   entry    := "K " index " " text    the file at a path before the
//                                      change, kept as the file <index>:
//                                      <text> is "kind size device inode
//                                      path", what the kept file is as the
//                                      journal made it, kind "copy" (a copy
//                                      of the journal's own), "file" or
//                                      "link" (a second name of the regular
//                                      file or of the symbolic link found
//                                      at the path); in journals of earlier
//                                      builds <text> is the path alone
//             | "C 0 " text    a path the step brings into being
//             | "P " index " " text    the bytes of a file rewritten in place,
//                                      in the kept file <index> (the step's
//                                      pack): <text> is "offset size seconds
//                                      nanoseconds mode owner group path":
//                                      where the bytes lie there, and the
//                                      file's modification time, permission
//                                      bits and owner
//   text     := length " " byte{length} check "\n"    length in decimal
//   check    := " " hex{16}    the CRC-64 of every byte of the manifest
//                              before it, in lowercase hexadecimal
//
// Journals of earlier builds have no check in any entry; one is read as
// before. A kept file that is not what its entry says it is (another
// kind, file or size: a name swapped for a link, say) is refused, and so
// is one that an entry of an earlier build names unless it is a regular
// file: an undo never puts a link where the step found a file, nor the
// other way round. Only the last entry may be cut short (by a crash amid its write,
// which also may leave zero bytes past it): it covers a change that was
// never made, and is ignored. An entry that is wrong, or whose check does
// not match, where more bytes follow, is damage: the journal is refused,
// as is one that names a path outside its JournalReach, or holds an entry
// its step could not have written (see ReadJournal).
//
// Beside the manifest, "left" holds what each file the undo would put back
// was like when the step was done with it (closed after its writes, or
// renamed into place), one line a file, each written at once and never
// flushed by the journal, each with a check of its own:
//
//   left := ("L 0 " text)*    <text> is "size modified changed links path",
//                              the times in nanoseconds; a size of -1 says
//                              the step is changing the file again, one of
//                              -2 that another program wrote to it before
//                              the step was done with it
//
// A file that no longer stands so when the undo comes (another program
// wrote to it meanwhile: its size, or its modification or change time, is
// not what the step left) is kept whole beside the file put back, as
// "<name>.written-during-upgrade" (a number added where that is taken);
// the undo says so. A kill loses none of these lines; a crash of the
// machine may lose those the system had not written out, and a file whose
// line is lost, or cut short, is put back as before this was known, with
// no copy: the copies are of other programs' bytes alone, never of the
// step's own. A file the step never wrote into needs no line.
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
#include "support/path_table.h"
#include "support/read_guard.h"
#include "support/result.h"

namespace orvane {

/// Where in the step's pack a file's kept bytes are, and the modification
/// time, permission bits and owner the file had then.
struct PackedPlace {
  int64_t offset = 0;
  int64_t size = 0;
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  int64_t mode = 0;
  int64_t owner = 0;
  int64_t group = 0;
};

/// What a kept file is, as the journal made it: the K entry records it, and
/// an undo takes only a kept file that is still so.
struct KeptFacts {
  enum class Kind {
    kCopy,  // a copy of the journal's own
    kFile,  // a second name of the regular file found at the path
    kLink,  // a second name of the symbolic link found there
  };
  Kind kind = Kind::kCopy;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
};

/// The journal's folder name; the board names none of its files with a dot.
inline constexpr const char* kJournalFolderName = ".orvane-journal";
/// The manifest inside the folder; the kept files are named 0, 1, 2, ...
inline constexpr const char* kManifestName = "manifest";
/// What the step left of the files it was done with, beside the manifest.
inline constexpr const char* kLeftName = "left";
/// The sizes of the lines of "left" that say no more than how the step left a file.
inline constexpr int64_t kLeftChangingAgain = -1;
inline constexpr int64_t kLeftWrittenByAnother = -2;
/// Added to a file's name for what another program wrote to it meanwhile.
inline constexpr const char* kWrittenDuringUpgradeEnding = ".written-during-upgrade";

/// The journal folder of an installation: in the DATA directory, or in the
/// current directory when `data_path` names no directory.
std::string JournalFolderFor(const std::string& data_path);

/// Where an undo, or the reading of a journal, had to stop: the path it
/// could not deal with and why. The journal and every kept file stay.
struct JournalFailure {
  std::string path;
  int error = 0;       // the errno of the call that failed, or 0
  std::string reason;  // when `error` is 0: what is wrong, in words
};

/// The cause line of a failure: "  <path>: <system reason>".
std::string CauseLine(const JournalFailure& failure);

/// Whose journal it is: the revision its step began at and the one it
/// stamps (empty in journals of earlier builds), or a restore's.
struct JournalOwner {
  std::string from, to;
  bool restore = false;
};

/// What the owner of a journal may have done at a path, each more than the one before.
enum class MayDo : uint8_t {
  kNothing,         // no entry may name the path
  kChange,          // change, replace or remove the file there, never make one where none was
  kMakeWhereNone,   // also make a file where none was; rewritten where it stands, it keeps its bits
  kMakeWhole,       // make the file whole, with bits of its own choosing (a temporary)
};

/// A file that another program wrote to after the step was done with it,
/// which an undo kept whole beside the file it put back.
struct KeptAside {
  std::string path;    // the file put back
  std::string kept;    // where the other program's file is kept
  int64_t bytes = 0;   // its size
  bool restore = false;  // the undo was a restore's
};

/// The line that tells of `aside`: "Kept what another program wrote to
/// <path> while the upgrade ran (<n> bytes) as <kept>".
std::string KeptAsideLine(const KeptAside& aside);

/// Where an undo may act: the paths a step or a restore of the board can
/// have touched. The driver names them; an undo acts on nothing else.
struct JournalReach {
  /// Each ends with "/"; "" stands for the installation's root, where files
  /// are named by relative paths. A path lies in one when it starts with
  /// it, and the rest has no link before its file name. "/" is no folder.
  std::vector<std::string> folders;
  /// Every path, for the journal a run wrote itself in this run.
  bool anywhere = false;
  /// What the journal's owner may have done at a path, where given (else
  /// kMakeWhereNone everywhere): an entry for more refuses the journal.
  std::function<MayDo(const JournalOwner& owner, const std::string& path)> may_do = nullptr;
  /// False, with the reason in `*why`, when `path` lies in none of the
  /// folders or holds a ".." component.
  bool Covers(const std::string& path, std::string* why) const;
};

/// A journal folder as the start of a run finds it.
struct FoundJournal {
  enum class State {
    kNone,        // no journal
    kReadable,    // a journal whose manifest could be read
    kNotAFolder,  // the journal's name is taken by something not a folder
    kUnreadable,  // its manifest cannot be read: what to undo is not known
    kRefused,     // damaged, or naming what no step touches: never acted on
  };
  State state = State::kNone;
  std::string from;  // the revision the step began at; empty when the
                     // manifest holds no whole first entry (nothing was changed)
  std::string to;    // the revision it stamps; empty in earlier journals
  bool restore = false;    // the journal of a restore, not of a step
  JournalFailure failure;  // for kNotAFolder, kUnreadable and kRefused
};

/// Reads the journal in `folder` without changing anything, and checks
/// that it is the updater's own: its folder no link and only this user's,
/// its manifest whole but for a torn last entry, every path it names within
/// `reach`, every kept file a plain file of its folder. Each entry must be
/// one its owner could have written (reach.may_do): a file it changes, or a
/// created one where it makes one, and the bits an undo gives back those the file had
/// when the step began. A file rewritten where it stands has them still (no
/// such rewrite changes them); a kept file, one its owner wrote whole, or
/// one that is gone vouch for no set-user-id or set-group-id bit the file at
/// its place does not have. Unless `reach` is anywhere: a run's own journal.
FoundJournal ReadJournal(const std::string& folder, const JournalReach& reach);

/// What the start of a run does with a readable journal, given the
/// installation's revision now.
enum class RecoveryPlan {
  kUndo,           // the step never reached its stamp
  kDrop,           // left over from a stamped step, or from one that changed nothing
  kCompleteStamp,  // a torn stamp: write `to` again, then drop the journal
  kRefuse,         // orvane.dat names neither revision of the step: touch nothing
};
RecoveryPlan PlanRecovery(const FoundJournal& journal, const std::string& revision);

/// Undoes every change the journal in `folder` notes, newest first, and
/// flushes every folder it touched. Idempotent: what is already undone (a
/// kept file put back, a created file gone, or never made) is passed over,
/// so an undo cut short and done again ends as one undo. False, with
/// `*failure` filled, where it could not go on; the journal stays.
/// A journal ReadJournal would refuse is not acted on. Where `untouched` is
/// given, the bytes kept (in the pack or as a copy) of each file for which
/// `untouched(path)` is true are passed over: a file the run knows it never
/// changed, whose bytes now are not the step's to take back. Each file
/// another program wrote to since the step left it is kept aside first, and
/// told in `*kept_aside` (when given), also where the undo stops later.
bool UndoJournal(const std::string& folder, const JournalReach& reach, JournalFailure* failure,
                 const std::function<bool(const std::string& path)>& untouched = {},
                 std::vector<KeptAside>* kept_aside = nullptr);

/// Removes the journal folder, its manifest first; false with `*failure`.
bool DropJournal(const std::string& folder, JournalFailure* failure);

/// What would stop an undo of the journal in `folder` now, found without
/// changing anything; false when nothing is seen to.
bool FindUndoObstacle(const std::string& folder, const JournalReach& reach,
                      JournalFailure* obstacle);

/// What the start of a run found in a journal folder.
enum class Recovery {
  kNone,        // no journal
  kRolledBack,  // an interrupted step was undone
  kDropped,     // a journal of a committed step was removed
  kFailed,      // the journal could not be undone or removed; it stays
};

/// Undoes the journal in `folder` when its step began at `revision` (the
/// installation's revision now), drops it when its step was stamped, and
/// leaves it (kFailed) in every other case: a torn stamp is the driver's.
/// What an undo kept aside is told in `*kept_aside`, when given.
Recovery RecoverJournal(const std::string& folder, const std::string& revision,
                        const JournalReach& reach, JournalFailure* failure = nullptr,
                        std::vector<KeptAside>* kept_aside = nullptr);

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
  /// that cannot be made leaves nothing behind, its failure noted
  /// (support/result.h) for the cause line.
  ResultCode Begin(const std::string& folder, const std::string& revision,
                   const std::string& to = {}, JournalKind kind = JournalKind::kStep);
  /// Keeps every file of `paths` ahead of a batch of renames over them, with
  /// one flush of the manifest for all. A path `regular` says holds a
  /// regular file is kept by a second name without a look of its own.
  ResultCode KeepBeforeReplacing(const std::vector<std::string>& paths,
                                 const std::vector<bool>& regular) override;
  ResultCode KeepBeforeReplacing(const std::vector<std::string>& paths) {
    return KeepBeforeReplacing(paths, {});
  }
  /// Notes every path of `paths` that names nothing yet as one the step
  /// brings into being, with one flush of the manifest for all; their
  /// creation then needs no flush of its own. A path that exists, or that
  /// could not be looked at, is left to be noted when it is made.
  ResultCode NoteBeforeCreating(const std::vector<std::string>& paths) override;
  /// Keeps the bytes of every existing file of `paths` (links followed)
  /// ahead of their rewriting in place, with one flush for all: those of
  /// small files in the step's pack, the others as copies.
  ResultCode NoteBeforeRewriting(const std::vector<std::string>& paths) override;
  /// As NoteBeforeRewriting, a small file of `files` kept in the pack from
  /// the bytes given, with the status given: the file is not read again.
  ResultCode NoteBeforeRewritingAsRead(const std::vector<FileAsRead>& files) override;
  /// The step is stamped: drops the journal. Once its manifest is removed
  /// the journal is no longer active, whatever the rest of the drop gives.
  ResultCode Commit();
  /// Undoes every change of the step, newest first, then drops the journal;
  /// a journal that could not be undone whole stays for the next run, and
  /// `*failure` (when given) says where the undo stopped.
  /// What the undo kept aside is told in `*kept_aside`, when given.
  ResultCode RollBack(JournalFailure* failure = nullptr,
                      std::vector<KeptAside>* kept_aside = nullptr);
  /// Begun, and neither committed nor rolled back yet.
  bool active() const { return begun_; }
  /// A change was refused because the journal could not cover it. The step
  /// must not be stamped then, even where its conversions took the refusal
  /// for a file to pass over.
  bool failed() const { return broken_ != kOk; }
  /// The first change refused: the path whose change the journal could not
  /// cover, and the system's error of the call that failed (0 where no
  /// system call failed).
  const JournalFailure& refusal() const { return refusal_; }
  int RefusalError() const override { return refusal_.error; }

  // What the record-file layer reports (see the Before... functions below).
  ResultCode NoteRewrite(const std::string& path) override;
  ResultCode NoteRemoval(const std::string& path) override;
  ResultCode NoteRename(const std::string& from, const std::string& to) override;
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
  ResultCode Note(const std::string& path, Need need, Batch* batch, bool regular = false);
  ResultCode Keep(const std::string& path, bool copy, Batch* batch);
  ResultCode Pack(const std::string& path, Batch* batch);
  ResultCode KeepAhead(const std::string& target, const FileAsRead* read, Batch* batch);
  ResultCode PackAsRead(const std::string& path, const FileAsRead& file, Batch* batch);
  ResultCode Packed(const std::string& path, const struct stat& info, size_t start, Batch* batch);
  ResultCode WritePacked(Batch* batch);
  ResultCode KeepByLink(const std::string& path, Batch* batch);
  void Kept(const std::string& path, int link, const KeptFacts& facts, Batch* batch);
  ResultCode SeparateKept(const std::string& path, int index);
  ResultCode Flush(Batch& batch);
  ResultCode Refuse(ResultCode code, const std::string& path);
  ResultCode WriteLeft(const std::string& path, const ChangeMarks& marks);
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
  ResultCode broken_ = kOk;  // the first failure; every later change is refused
  JournalFailure refusal_;   // and what it was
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
  /// Removes what the committed steps kept so far, now; false, with
  /// `*failure` (when given), where the folder could not be removed.
  bool Drop(JournalFailure* failure = nullptr);
  DeferredJournalDrop(const DeferredJournalDrop&) = delete;
  DeferredJournalDrop& operator=(const DeferredJournalDrop&) = delete;
};

}  // namespace orvane
