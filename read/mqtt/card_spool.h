#pragma once

#include <stdio.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

// The cards that wait for the broker's acknowledgement, on disk.
namespace shell {

// One file a card in a directory of its own, named by the card's sequence
// number alone ("00000000000000000042.card"), so nothing from outside chooses
// a path. A card is written under a part name, synced, renamed to its own
// name and the directory synced before Add returns: once added, a card
// survives a crash or a power loss, and a card's name always holds the whole
// card. A part a crash left, or a card file without the line end that ends
// its payload (which holds none), is dropped when the spool opens. The
// sequence numbers grow across runs: the newest card the broker has taken
// stays as "00000000000000000042.last" to say where to go on. At most
// limit cards are kept; the oldest go to make room. A lock file keeps a
// second program out of the same directory. Not thread-safe.
//
// Only what norq-read could have written is published: the directory must
// be of the user who runs it and writable by nobody else, reached by a path
// that nobody but root and that user can change, and a file under a card's
// name must be a regular file of that user, of kLongestCard bytes at most,
// holding one line that the check takes for the card of its number. Any
// other is renamed to NAME.refused, with a line that says why, unless that
// name is taken. The spool may share its folder: it removes and renames
// only names of its own (NNN.card, NNN.card.part, NNN.last).
class CardSpool {
 public:
  static constexpr size_t kDefaultLimit = 100000;
  // The longest card: a device path of 4096 bytes, each a JSON escape of 6,
  // is 24 KiB of it.
  static constexpr size_t kLongestCard = 65536;
  // The last number a card gets: every subscriber can read it, as a signed
  // 64-bit number too.
  static constexpr uint64_t kLargestSeq = INT64_MAX;
  // Whether payload is a card's message of number seq.
  using CardCheck = std::function<bool(uint64_t seq, const std::string& payload)>;

  CardSpool() = default;
  ~CardSpool();
  CardSpool(const CardSpool&) = delete;
  CardSpool& operator=(const CardSpool&) = delete;

  // Opens dir, made (mode 0700, with its parents) when missing, and takes in
  // the cards left there that check takes. 0, or -1 with the reason in
  // error, one line: dir of another user, writable by others, or /; a
  // folder on its way of another user than root or writable by others
  // (unless sticky, as /tmp), or a symbolic link on it that neither root
  // nor the user made; or a card number of kLargestSeq or more, which
  // leaves none for the next.
  int Open(const std::string& dir, size_t limit, CardCheck check, std::string& error);
  // The lines for files set aside since Open, one each.
  const std::vector<std::string>& SetAsideLines() const { return setAside_; }
  const std::string& Directory() const { return dir_; }

  // The sequence number the next card gets: one more than any handed out
  // before, in this run or an earlier one; 1 for the first.
  uint64_t NextSeq() const { return lastSeq_ + 1; }

  // Keeps payload as the card NextSeq(). When the spool is full, the oldest
  // card goes first (Dropped() counts them). 0, or -1 with the reason in
  // error when the card could not be put on disk: it is then kept in memory,
  // so it is still published while the program runs. (Past kLargestSeq, which
  // Open refuses and no run counts to, it is not kept at all.)
  int Add(const std::string& payload, std::string& error);

  // The cards waiting, oldest first.
  const std::deque<uint64_t>& Waiting() const { return waiting_; }
  size_t Size() const { return waiting_.size(); }
  size_t Limit() const { return limit_; }
  // A waiting card's payload. 0, or -1 with the reason in error; a file
  // that no longer holds the card is set aside, and the card no longer waits.
  int Read(uint64_t seq, std::string& payload, std::string& error);
  // The broker has the card: it goes. Unknown numbers are ignored.
  void Remove(uint64_t seq) { Tidy(Forget(seq)); }

  // Remove in two steps, so that its file work can be done outside a lock
  // that another thread waits on: Forget takes the card out of those
  // waiting and says what is to change on disk; Tidy changes it, and may
  // run beside any other call, since it touches only names no other call
  // touches again.
  struct Removal {
    std::string unlink;      // a card file that goes; empty for none
    std::string keepAsLast;  // the newest card's file, to be renamed to lastName
    std::string lastName;
    std::string oldLast;  // the .last file it takes the place of
  };
  Removal Forget(uint64_t seq);
  void Tidy(const Removal& removal) const;

  // Cards held in memory because the disk did not take them, written now,
  // oldest first: how many are still held (error says why), which a program
  // that ends loses.
  size_t WriteHeldCards(std::string& error);

  // Cards dropped to make room, in this run.
  uint64_t Dropped() const { return dropped_; }

  // The calls that make a written card last, which Add makes in this order:
  // the part's data synced, the part renamed to the card's name, the
  // directory synced. A power loss between a rename and a sync of the data
  // before it can leave a card's name on an empty file, which the next
  // start drops although Add had said it was kept; the order cannot be seen
  // from outside without a power cut, so a test hands in calls of its own
  // that see it and pass each on.
  struct DiskCalls {
    int (*dataSync)(int fd) = ::fdatasync;
    int (*renameAt)(int fromDir, const char* from, int toDir, const char* to) = ::renameat;
    int (*sync)(int fd) = ::fsync;
  };
  void UseDiskCalls(const DiskCalls& calls) { diskCalls_ = calls; }

 private:
  std::string CardPath(uint64_t seq) const;
  int JudgeCard(const std::string& name, uint64_t seq, std::string& payload, std::string& reason) const;
  std::string SetAside(const std::string& name, const std::string& reason);
  void Close();

  std::string dir_;
  int dirFd_ = -1;
  int lockFd_ = -1;
  size_t limit_ = kDefaultLimit;
  CardCheck check_;
  std::vector<std::string> setAside_;
  uint64_t lastSeq_ = 0;
  uint64_t lastKept_ = 0;  // the number of the .last file; 0 for none
  std::deque<uint64_t> waiting_;
  // Cards that could not be written, by sequence number: few, and only
  // until the disk takes files again.
  std::deque<std::pair<uint64_t, std::string>> inMemory_;
  uint64_t dropped_ = 0;
  DiskCalls diskCalls_;
};

}  // namespace shell
