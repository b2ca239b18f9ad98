/*
 * Keeps cards on disk, one file each, until they are removed, so that they outlast the program.
 * Open locks the directory, clears away temporary files and rebuilds waiting_ from the file names;
 * Add appends a card, and Read and Remove find one by its number. waiting_ holds the numbers
 * oldest first, inMemory_ the payloads whose write failed, and lastSeq_ the highest number known.
 * That number has to outlive the cards, so it is read back from both the card names and the file
 * "seq".
 */
#include "read/card_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace shell {

namespace {

constexpr size_t kSeqDigits = 20;  // every uint64_t fits
constexpr const char* kCardSuffix = ".card";
constexpr const char* kTemporarySuffix = ".tmp";
constexpr const char* kSeqFile = "seq";
constexpr const char* kLockFile = "lock";

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string SeqName(uint64_t seq, const char* suffix) {
  // Digits, suffix and closing zero must fit: ".card" needs 26 of the 28 bytes. The leading zeros
  // give every number the same width, which ParseSeqName relies on.
  char name[kSeqDigits + 8];
  std::snprintf(name, sizeof name, "%020" PRIu64 "%s", seq, suffix);
  return name;
}

// seq from a name SeqName made, exactly; false for any other name.
bool ParseSeqName(const std::string& name, const char* suffix, uint64_t& seq) {
  const size_t suffixLength = std::strlen(suffix);
  if (name.size() != kSeqDigits + suffixLength || name.compare(kSeqDigits, suffixLength, suffix) != 0) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < kSeqDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(name[i] - '0');
    // Tests before multiplying, so value never wraps. After 1844674407370955161 a last digit 5
    // still passes and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and is
    // refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  seq = value;
  return true;
}

// Makes dir and its parents, each one missing with mode 0700.
int MakeDirectories(const std::string& dir, std::string& error) {
  // Starting at 1 keeps a leading slash from giving an empty part: "/a/b" makes "/a", then "/a/b".
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    // EEXIST also comes when the part is a plain file; for the last part, Open's O_DIRECTORY then
    // refuses it.
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = Reason("cannot make " + part);
      return -1;
    }
  }
  return 0;
}

int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  // write may take only some of the bytes, so each round goes on from done; an interrupted call is
  // simply repeated.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes bytes to name in dirFd through a temporary file: synced, renamed,
// the directory synced, so the file is whole or absent after a crash.
int WriteDurably(int dirFd, const std::string& name, const std::string& temporary, const std::string& bytes) {
  const int fd = openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  // The data must be on disk before the rename, or a crash could leave the final name on a file
  // without its content.
  const bool written = WriteAll(fd, bytes) == 0 && fdatasync(fd) == 0;
  // close and unlinkat may change errno, and the callers word their error from it.
  const int savedErrno = errno;
  close(fd);
  if (!written || renameat(dirFd, temporary.c_str(), dirFd, name.c_str()) != 0) {
    const int failedErrno = written ? errno : savedErrno;
    unlinkat(dirFd, temporary.c_str(), 0);
    errno = failedErrno;
    return -1;
  }
  return fsync(dirFd);
}

int ReadAllAt(int dirFd, const std::string& name, std::string& bytes) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
  // Cleared only once the file is open, so a missing file leaves bytes alone; a read that fails
  // later can leave part of the content in it.
  bytes.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int savedErrno = errno;
      close(fd);
      errno = savedErrno;
      return -1;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

}  // namespace

CardSpool::~CardSpool() { Close(); }

void CardSpool::Close() {
  if (lockFd_ >= 0) close(lockFd_);
  if (dirFd_ >= 0) close(dirFd_);
  lockFd_ = dirFd_ = -1;
}

int CardSpool::Open(const std::string& dir, size_t limit, std::string& error) {
  Close();
  waiting_.clear();
  inMemory_.clear();
  lastSeq_ = 0;
  dropped_ = 0;
  // At least 1, or Add would drop the very card it had just stored.
  limit_ = std::max<size_t>(1, limit);
  dir_ = dir;
  if (MakeDirectories(dir, error) != 0) return -1;
  dirFd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) {
    error = Reason("cannot open " + dir);
    return -1;
  }
  lockFd_ = openat(dirFd_, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) {
    error = Reason("cannot open " + dir + "/" + kLockFile);
    Close();
    return -1;
  }
  // Taken before the listing, because the cleanup below would otherwise delete a temporary file
  // another process is still writing. The lock lasts until lockFd_ is closed, and LOCK_NB makes a
  // second program fail at once instead of waiting.
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? dir + " is in use by another norq-read" : Reason("cannot lock " + dir);
    Close();
    return -1;
  }

  // closedir closes the descriptor it was given, so the listing gets a duplicate and dirFd_ stays
  // open.
  const int listFd = dup(dirFd_);
  DIR* listing = listFd < 0 ? nullptr : fdopendir(listFd);
  if (listing == nullptr) {
    if (listFd >= 0) close(listFd);
    error = Reason("cannot list " + dir);
    Close();
    return -1;
  }
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    uint64_t seq = 0;
    if (ParseSeqName(name, kCardSuffix, seq)) {
      waiting_.push_back(seq);
      lastSeq_ = std::max(lastSeq_, seq);
    } else if (ParseSeqName(name, kTemporarySuffix, seq) || name == std::string(kSeqFile) + kTemporarySuffix) {
      unlinkat(dirFd_, name.c_str(), 0);  // a write a crash cut short
    }
  }
  closedir(listing);
  // readdir promises no order, and Add drops from the front as the oldest.
  std::sort(waiting_.begin(), waiting_.end());

  std::string seqText;
  if (ReadAllAt(dirFd_, kSeqFile, seqText) == 0) {
    uint64_t kept = 0;
    if (!seqText.empty() && seqText.back() == '\n') seqText.pop_back();
    // The file holds the bare digits, so the suffix is added to have them checked like a card's
    // name. Anything else, even an empty file, stops Open rather than letting the numbering start
    // over.
    if (!ParseSeqName(seqText + kCardSuffix, kCardSuffix, kept)) {
      error = dir + "/" + kSeqFile + " holds no sequence number";
      Close();
      return -1;
    }
    // Either source may be ahead: cards 5 and 7 with 9 in "seq" give 9, and cards up to 12 with
    // the same file give 12.
    lastSeq_ = std::max(lastSeq_, kept);
  } else if (errno != ENOENT) {
    error = Reason("cannot read " + dir + "/" + kSeqFile);
    Close();
    return -1;
  }
  return 0;
}

std::string CardSpool::CardPath(uint64_t seq) const { return dir_ + "/" + SeqName(seq, kCardSuffix); }

int CardSpool::KeepLastSeq(std::string& error) {
  // The newline goes in as the suffix, so the file has the twenty digits Open expects and strips
  // the line end from.
  if (WriteDurably(dirFd_, kSeqFile, std::string(kSeqFile) + kTemporarySuffix, SeqName(lastSeq_, "\n")) != 0) {
    error = Reason("cannot write " + dir_ + "/" + kSeqFile);
    return -1;
  }
  return 0;
}

int CardSpool::Add(const std::string& payload, std::string& error) {
  const uint64_t seq = NextSeq();
  int status = 0;
  if (dirFd_ < 0) {
    error = "the spool is not open";
    status = -1;
  } else if (WriteDurably(dirFd_, SeqName(seq, kCardSuffix), SeqName(seq, kTemporarySuffix), payload) != 0) {
    error = Reason("cannot write " + CardPath(seq));
    status = -1;
  }
  // The card still joins the queue when its write fails, so -1 means it is not surely on disk, not
  // that it is lost; adding it again would queue it twice.
  if (status != 0) inMemory_.emplace_back(seq, payload);
  lastSeq_ = seq;
  waiting_.push_back(seq);
  // Written first, dropped after: the newest card on disk keeps the count.
  while (waiting_.size() > limit_) {
    // With a limit of 3 and 4, 5, 6 waiting, adding 7 drops 4 and raises dropped_ by one.
    const uint64_t oldest = waiting_.front();
    waiting_.pop_front();
    std::erase_if(inMemory_, [oldest](const auto& card) { return card.first == oldest; });
    if (dirFd_ >= 0) unlinkat(dirFd_, SeqName(oldest, kCardSuffix).c_str(), 0);
    ++dropped_;
  }
  return status;
}

int CardSpool::Read(uint64_t seq, std::string& payload, std::string& error) const {
  // Memory comes first, since a card whose write failed may have no file to read.
  for (const auto& card : inMemory_)
    if (card.first == seq) {
      payload = card.second;
      return 0;
    }
  if (dirFd_ < 0 || ReadAllAt(dirFd_, SeqName(seq, kCardSuffix), payload) != 0) {
    error = Reason("cannot read " + CardPath(seq));
    return -1;
  }
  return 0;
}

void CardSpool::Remove(uint64_t seq) {
  const auto at = std::find(waiting_.begin(), waiting_.end(), seq);
  // A number no longer waiting, such as one Add has dropped meanwhile, is ignored.
  if (at == waiting_.end()) return;
  waiting_.erase(at);
  const size_t before = inMemory_.size();
  std::erase_if(inMemory_, [seq](const auto& card) { return card.first == seq; });
  if (inMemory_.size() != before || dirFd_ < 0) return;
  // The newest card on disk is what tells the next run where to go on; once
  // it goes, "seq" must say it. Should that fail, the card stays.
  std::string ignored;
  // With 7 and 8 on disk, removing 7 needs no write, as the name of 8 still holds the count;
  // removing 8 first writes 8 to "seq".
  if (seq == lastSeq_ && KeepLastSeq(ignored) != 0) return;
  unlinkat(dirFd_, SeqName(seq, kCardSuffix).c_str(), 0);
}

}  // namespace shell
