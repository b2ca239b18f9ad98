#include "read/mqtt/card_spool.h"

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
constexpr char kCardEnd = '\n';               // a card's payload is one line
constexpr const char* kLastSuffix = ".last";  // the newest card the broker has, its number kept
constexpr const char* kPartSuffix = ".part";  // a card being written, not yet in the spool
constexpr const char* kLockFile = "lock";

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string SeqName(uint64_t seq, const char* suffix) {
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
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  seq = value;
  return true;
}

// Makes dir and its parents, each one missing with mode 0700.
int MakeDirectories(const std::string& dir, std::string& error) {
  for (size_t at = 1; at <= dir.size(); ++at) {
    if (at < dir.size() && dir[at] != '/') continue;
    const std::string part = dir.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      error = Reason("cannot make " + part);
      return -1;
    }
  }
  return 0;
}

int WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// A card's file, its end marked, written under a part name and its data
// synced, then renamed into place and the directory synced for the new name:
// a card name in the spool always holds the whole card, whenever a crash
// comes, and a part a crash left is no card at all.
int WriteCard(int dirFd, const std::string& name, const std::string& payload) {
  const std::string part = name + kPartSuffix;
  unlinkat(dirFd, part.c_str(), 0);  // one a crash left
  const int fd = openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const bool written = WriteAll(fd, payload + kCardEnd) == 0 && fdatasync(fd) == 0;
  int savedErrno = errno;
  close(fd);
  if (written && renameat(dirFd, part.c_str(), dirFd, name.c_str()) == 0) return fsync(dirFd);
  if (written) savedErrno = errno;
  unlinkat(dirFd, part.c_str(), 0);
  errno = savedErrno;
  return -1;
}

int ReadAllAt(int dirFd, const std::string& name, std::string& bytes) {
  const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return -1;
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
  lastKept_ = 0;
  dropped_ = 0;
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
  if (flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    error = errno == EWOULDBLOCK ? dir + " is in use by another norq-read" : Reason("cannot lock " + dir);
    Close();
    return -1;
  }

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
    std::string card;
    if (ParseSeqName(name, kCardSuffix, seq)) {
      // Without its end it is not what Add wrote (a card is renamed into place
      // whole), so it never was added, and neither is it sent.
      if (ReadAllAt(dirFd_, name, card) != 0 || card.empty() || card.back() != kCardEnd) {
        unlinkat(dirFd_, name.c_str(), 0);
        continue;
      }
      waiting_.push_back(seq);
      lastSeq_ = std::max(lastSeq_, seq);
    } else if (name.size() > std::strlen(kPartSuffix) &&
               name.compare(name.size() - std::strlen(kPartSuffix), std::string::npos, kPartSuffix) == 0) {
      unlinkat(dirFd_, name.c_str(), 0);  // a card a crash cut short, never added
    } else if (ParseSeqName(name, kLastSuffix, seq)) {
      // Older ones are left over when a crash undid their removal.
      if (lastKept_ != 0) unlinkat(dirFd_, SeqName(std::min(lastKept_, seq), kLastSuffix).c_str(), 0);
      lastKept_ = std::max(lastKept_, seq);
      lastSeq_ = std::max(lastSeq_, seq);
    }
  }
  closedir(listing);
  std::sort(waiting_.begin(), waiting_.end());
  return 0;
}

std::string CardSpool::CardPath(uint64_t seq) const { return dir_ + "/" + SeqName(seq, kCardSuffix); }

int CardSpool::Add(const std::string& payload, std::string& error) {
  const uint64_t seq = NextSeq();
  int status = 0;
  if (dirFd_ < 0) {
    error = "the spool is not open";
    status = -1;
  } else if (WriteCard(dirFd_, SeqName(seq, kCardSuffix), payload) != 0) {
    error = Reason("cannot write " + CardPath(seq));
    status = -1;
  }
  if (status != 0) inMemory_.emplace_back(seq, payload);
  lastSeq_ = seq;
  waiting_.push_back(seq);
  // Written first, dropped after: the newest card on disk keeps the count.
  while (waiting_.size() > limit_) {
    const uint64_t oldest = waiting_.front();
    waiting_.pop_front();
    std::erase_if(inMemory_, [oldest](const auto& card) { return card.first == oldest; });
    if (dirFd_ >= 0) unlinkat(dirFd_, SeqName(oldest, kCardSuffix).c_str(), 0);
    ++dropped_;
  }
  return status;
}

int CardSpool::Read(uint64_t seq, std::string& payload, std::string& error) const {
  for (const auto& card : inMemory_)
    if (card.first == seq) {
      payload = card.second;
      return 0;
    }
  if (dirFd_ < 0 || ReadAllAt(dirFd_, SeqName(seq, kCardSuffix), payload) != 0) {
    error = Reason("cannot read " + CardPath(seq));
    return -1;
  }
  if (!payload.empty() && payload.back() == kCardEnd) payload.pop_back();
  return 0;
}

void CardSpool::Remove(uint64_t seq) {
  const auto at = std::find(waiting_.begin(), waiting_.end(), seq);
  if (at == waiting_.end()) return;
  waiting_.erase(at);
  const size_t before = inMemory_.size();
  std::erase_if(inMemory_, [seq](const auto& card) { return card.first == seq; });
  if (dirFd_ < 0) return;
  if (seq != lastSeq_) {
    if (inMemory_.size() == before) unlinkat(dirFd_, SeqName(seq, kCardSuffix).c_str(), 0);
    return;
  }
  // The newest card is what tells the next run where to go on: it stays
  // under another name, by a rename, which a crash either undoes (the card
  // is sent again, a duplicate by its seq) or keeps; no sync is needed.
  const std::string last = SeqName(seq, kLastSuffix);
  if (renameat(dirFd_, SeqName(seq, kCardSuffix).c_str(), dirFd_, last.c_str()) != 0) {
    const int fd = openat(dirFd_, last.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    close(fd);
  }
  if (lastKept_ != 0 && lastKept_ != seq) unlinkat(dirFd_, SeqName(lastKept_, kLastSuffix).c_str(), 0);
  lastKept_ = seq;
}

}  // namespace shell
