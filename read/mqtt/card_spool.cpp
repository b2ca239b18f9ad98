#include "read/mqtt/card_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

#include "transponder/checked_open.h"

namespace shell {

namespace {

constexpr size_t kSeqDigits = 20;  // every uint64_t fits
constexpr const char* kCardSuffix = ".card";
constexpr char kCardEnd = '\n';                     // a card's payload is one line
constexpr const char* kLastSuffix = ".last";        // the newest card the broker has, its number kept
constexpr const char* kPartSuffix = ".part";        // a card being written, not yet in the spool
constexpr const char* kRefusedSuffix = ".refused";  // a file under a card's name that holds none
constexpr const char* kLockFile = "lock";

std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string ModeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string SeqName(uint64_t seq, const char* suffix) {
  char name[kSeqDigits + 8];
  std::snprintf(name, sizeof name, "%020" PRIu64 "%s", seq, suffix);
  return name;
}

// seq from a name SeqName made, exactly; false for any other name.
bool ParseSeqName(const std::string& name, const std::string& suffix, uint64_t& seq) {
  const size_t suffixLength = suffix.size();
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

std::string Joined(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

// Whom the spool trusts with the folders on its way: root and the user who
// runs norq-read. Anyone else who may change a folder, or a link, on the way
// could send the spool elsewhere: into a folder of theirs, to publish cards
// of their own, or into one of the user's, whose files the spool would
// then change.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

constexpr int kMostLinks = 40;  // as the kernel follows at most

// Opens dir for the spool, each missing folder made (mode 0700), walked one
// name at a time from / (from the current folder's real path for a relative
// one) with openat and O_NOFOLLOW, so that every folder judged is the one
// gone on from and nothing can be swapped in between. On the way, every
// folder must belong to root or to the user and be writable by nobody else,
// unless it is sticky (/tmp: others may add names there, but not move or
// remove those of root or the user); a symbolic link is followed only when
// it is root's or the user's (its folder already judged, so nobody else can
// have made or changed it: systemd's link from /var/lib/NAME into
// /var/lib/private for DynamicUser=, /home onto another disk), and where it
// leads is walked under the same rule. The spool itself must be the user's,
// writable by nobody else, and not /. The descriptor, or -1 with one line
// in error.
int OpenOwnDirectory(const std::string& dir, std::string& error) {
  const std::string refused = "the spool " + dir + " is refused: ";
  const std::string yourOwn = "give --spool DIR of your own";
  if (dir.empty()) {
    error = "no directory given for the spool";
    return -1;
  }
  std::string path = dir;
  if (path[0] != '/') {
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
      error = Reason("cannot find the current folder for the spool " + dir);
      return -1;
    }
    path = std::string(here) + "/" + path;
  }
  std::deque<std::string> rest;
  const auto pushNames = [&rest](const std::string& text) {
    std::vector<std::string> names;
    for (size_t at = 0; at < text.size();) {
      const size_t end = std::min(text.find('/', at), text.size());
      if (end > at && text.compare(at, end - at, ".") != 0) names.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    rest.insert(rest.begin(), names.begin(), names.end());
  };
  pushNames(path);

  const uid_t me = geteuid();
  int at = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    error = Reason("cannot open /");
    return -1;
  }
  struct stat root {};
  if (fstat(at, &root) != 0) {
    error = Reason("cannot look at /");
    close(at);
    return -1;
  }
  struct stat info = root;
  std::string walked = "/";
  int links = 0;
  // A folder on the way, at walked; the last is judged as the spool below.
  const auto judgeOnTheWay = [&]() {
    if (!TrustedOwner(info.st_uid)) {
      error = refused + walked + " on its way belongs to uid " + std::to_string(info.st_uid) +
              ", neither root nor uid " + std::to_string(me) + ", who runs norq-read; " + yourOwn;
      return -1;
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0) {
      error = refused + walked + " on its way may be written by others than its owner (mode " + ModeText(info.st_mode) +
              "); chmod go-w " + walked + ", or " + yourOwn;
      return -1;
    }
    return 0;
  };
  const auto fail = [&at]() {
    close(at);
    return -1;
  };
  if (!rest.empty() && judgeOnTheWay() != 0) return fail();
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    const std::string next =
        name == ".." ? walked.substr(0, std::max<size_t>(1, walked.rfind('/'))) : Joined(walked, name);
    int node = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (node < 0 && errno == ENOENT && name != "..") {
      if (mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) {
        error = Reason("cannot make " + next);
        return fail();
      }
      node = openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (node < 0 || fstat(node, &info) != 0) {
      error = Reason("cannot open " + next);
      if (node >= 0) close(node);
      return fail();
    }
    if (S_ISLNK(info.st_mode)) {
      if (!TrustedOwner(info.st_uid)) {
        close(node);
        error = refused + next + " on its way is a symbolic link of uid " + std::to_string(info.st_uid) +
                ", which neither root nor uid " + std::to_string(me) + ", who runs norq-read, made; " + yourOwn;
        return fail();
      }
      char target[PATH_MAX];
      const ssize_t length = readlinkat(node, "", target, sizeof target);
      const int savedErrno = errno;
      close(node);
      if (length <= 0 || static_cast<size_t>(length) >= sizeof target || ++links > kMostLinks) {
        errno = length <= 0 ? savedErrno : links > kMostLinks ? ELOOP : ENAMETOOLONG;
        error = Reason("cannot follow " + next);
        return fail();
      }
      const std::string leadsTo(target, static_cast<size_t>(length));
      pushNames(leadsTo);
      if (leadsTo[0] == '/') {
        const int top = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (top < 0) {
          error = Reason("cannot open /");
          return fail();
        }
        close(at);
        at = top;
        walked = "/";
      }
      continue;
    }
    close(at);
    at = node;
    walked = next;
    if (!S_ISDIR(info.st_mode)) {
      error = refused + walked + " is " + transponder::FileKind(info.st_mode) + ", not a directory";
      return fail();
    }
    if (!rest.empty() && judgeOnTheWay() != 0) return fail();
  }
  // Opened for real from the very folder judged.
  const int fd = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  close(at);
  if (fd < 0 || fstat(fd, &info) != 0) {
    error = Reason("cannot open " + dir);
    if (fd >= 0) close(fd);
    return -1;
  }
  // As ssh has it for its files: another user who may write here could put
  // cards of their own in, published under this reader's name.
  if (info.st_dev == root.st_dev && info.st_ino == root.st_ino) {
    error = refused + "it is the root folder, /; " + yourOwn;
  } else if (info.st_uid != me) {
    error = refused + "it belongs to uid " + std::to_string(info.st_uid) + ", not to uid " + std::to_string(me) +
            ", who runs norq-read, or " + yourOwn;
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = refused + "others than its owner may write in it (mode " + ModeText(info.st_mode) + "); chmod go-w " + dir +
            ", or " + yourOwn;
  } else {
    return fd;
  }
  close(fd);
  return -1;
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
int WriteCard(int dirFd, const std::string& name, const std::string& payload, const CardSpool::DiskCalls& calls) {
  const std::string part = name + kPartSuffix;
  unlinkat(dirFd, part.c_str(), 0);  // one a crash left
  const int fd = openat(dirFd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  const bool written = WriteAll(fd, payload + kCardEnd) == 0 && calls.dataSync(fd) == 0;
  int savedErrno = errno;
  close(fd);
  if (written && calls.renameAt(dirFd, part.c_str(), dirFd, name.c_str()) == 0) return calls.sync(dirFd);
  if (written) savedErrno = errno;
  unlinkat(dirFd, part.c_str(), 0);
  errno = savedErrno;
  return -1;
}

// At most limit + 1 bytes of the file, so that one too long is told.
int ReadAtMost(int fd, size_t limit, std::string& bytes) {
  bytes.clear();
  char buffer[4096];
  while (bytes.size() <= limit) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, limit + 1 - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace

// What the file under a card's name is: 0 with the card's payload; 1 when it
// lacks the end mark, as no card Add renamed into place does; -1 when it holds no
// card norq-read could have written, with why in reason, or cannot be read
// (errno set, reason empty). Judged before it is opened: only a regular file
// of this program's user, of a card's size at most, is read, so a FIFO holds
// nothing up and a huge file is not read into memory.
int CardSpool::JudgeCard(const std::string& name, uint64_t seq, std::string& payload, std::string& reason) const {
  reason.clear();
  const int node = openat(dirFd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat info {};
  if (node < 0) return -1;
  if (fstat(node, &info) != 0) {
    const int savedErrno = errno;
    close(node);
    errno = savedErrno;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = transponder::FileKind(info.st_mode);
  } else if (info.st_uid != geteuid()) {
    reason = "a file of uid " + std::to_string(info.st_uid) + ", not of this program's user";
  } else if (static_cast<uint64_t>(info.st_size) > kLongestCard) {
    reason = std::to_string(info.st_size) + " bytes, more than a card's " + std::to_string(kLongestCard);
  }
  if (!reason.empty()) {
    close(node);
    return -1;
  }
  const int fd = transponder::OpenJudged(node, dir_ + "/" + name, info, O_RDONLY | O_NONBLOCK);
  int savedErrno = errno;
  close(node);
  if (fd < 0) {
    errno = savedErrno;
    return -1;
  }
  const int read = ReadAtMost(fd, kLongestCard, payload);
  savedErrno = errno;
  close(fd);
  if (read != 0) {
    errno = savedErrno;
    return -1;
  }
  if (payload.size() > kLongestCard) {
    reason = "more than a card's " + std::to_string(kLongestCard) + " bytes";
    return -1;
  }
  if (payload.empty() || payload.back() != kCardEnd) return 1;
  payload.pop_back();
  if (payload.find(kCardEnd) != std::string::npos || !check_(seq, payload)) {
    reason = "no card message of number " + std::to_string(seq);
    return -1;
  }
  return 0;
}

// Renamed out of the way, never published nor removed: what it holds may be
// worth a look. Nor does it take the place of anything: a file already
// under the name it would get (one set aside before, whose number a later
// run gave again) stays, and it stays where it is. The line that says so
// goes to setAside_.
std::string CardSpool::SetAside(const std::string& name, const std::string& reason) {
  const std::string aside = name + kRefusedSuffix;
  std::string line = "the spool " + dir_ + " holds " + name + ", " + reason + ", which is no card norq-read wrote; ";
  int moved = renameat2(dirFd_, name.c_str(), dirFd_, aside.c_str(), RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {
    // A file system without RENAME_NOREPLACE: a link, which never replaces either.
    moved = linkat(dirFd_, name.c_str(), dirFd_, aside.c_str(), 0);
    if (moved == 0) unlinkat(dirFd_, name.c_str(), 0);
  }
  if (moved == 0)
    line += "set aside as " + aside + ", not published";
  else if (errno == EEXIST)
    line += "not published, and left as it is, since " + aside + " is there already";
  else
    line += "not published (" + Reason("cannot set it aside") + ")";
  setAside_.push_back(line);
  return line;
}

CardSpool::~CardSpool() { Close(); }

void CardSpool::Close() {
  if (lockFd_ >= 0) close(lockFd_);
  if (dirFd_ >= 0) close(dirFd_);
  lockFd_ = dirFd_ = -1;
}

int CardSpool::Open(const std::string& dir, size_t limit, CardCheck check, std::string& error) {
  Close();
  waiting_.clear();
  inMemory_.clear();
  setAside_.clear();
  lastSeq_ = 0;
  lastKept_ = 0;
  dropped_ = 0;
  limit_ = std::max<size_t>(1, limit);
  check_ = std::move(check);
  dir_ = dir;
  dirFd_ = OpenOwnDirectory(dir, error);
  if (dirFd_ < 0) return -1;
  struct stat info {};
  // O_NONBLOCK: a FIFO in its place must not hold the start up.
  lockFd_ = openat(dirFd_, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lockFd_ >= 0 && (fstat(lockFd_, &info) != 0 || !S_ISREG(info.st_mode))) {
    error = "the spool's lock " + dir + "/" + kLockFile + " is " + transponder::FileKind(info.st_mode) +
            ", not a regular file";
    Close();
    return -1;
  }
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
      // Its number is spent whatever it holds: a subscriber may have had it.
      lastSeq_ = std::max(lastSeq_, seq);
      std::string reason;
      const int judged = JudgeCard(name, seq, card, reason);
      if (judged == 0) {
        waiting_.push_back(seq);
      } else if (!reason.empty()) {
        SetAside(name, reason);
      } else if (judged == 1) {
        // Without its end it is not what Add wrote (a card is renamed into
        // place whole), so it never was added, and neither is it sent.
        unlinkat(dirFd_, name.c_str(), 0);
      } else if (errno != ENOENT) {
        // Not readable now (out of descriptors, say): it waits, and its
        // reading is tried, and said, again when it is to go.
        waiting_.push_back(seq);
      }
    } else if (ParseSeqName(name, std::string(kCardSuffix) + kPartSuffix, seq)) {
      // A card a crash cut short, never added. Only its own parts: the
      // spool may be a folder where other programs keep theirs.
      unlinkat(dirFd_, name.c_str(), 0);
    } else if (ParseSeqName(name, kLastSuffix, seq)) {
      // Older ones are left over when a crash undid their removal.
      if (lastKept_ != 0) unlinkat(dirFd_, SeqName(std::min(lastKept_, seq), kLastSuffix).c_str(), 0);
      lastKept_ = std::max(lastKept_, seq);
      lastSeq_ = std::max(lastSeq_, seq);
    }
  }
  closedir(listing);
  std::sort(waiting_.begin(), waiting_.end());
  // Counting cannot get there in any lifetime; a file's name can.
  if (lastSeq_ >= kLargestSeq) {
    error = "the spool " + dir + " is refused: it holds a card numbered " + std::to_string(lastSeq_) +
            ", where norq-read numbers cards up to " + std::to_string(kLargestSeq) + " alone; move " + dir +
            " away to begin again at 1";
    Close();
    return -1;
  }
  return 0;
}

std::string CardSpool::CardPath(uint64_t seq) const { return dir_ + "/" + SeqName(seq, kCardSuffix); }

int CardSpool::Add(const std::string& payload, std::string& error) {
  if (lastSeq_ >= kLargestSeq) {
    error = "no card number left in the spool " + dir_ + "; the card is not kept";
    return -1;
  }
  const uint64_t seq = NextSeq();
  int status = 0;
  if (dirFd_ < 0) {
    error = "the spool is not open";
    status = -1;
  } else if (WriteCard(dirFd_, SeqName(seq, kCardSuffix), payload, diskCalls_) != 0) {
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

int CardSpool::Read(uint64_t seq, std::string& payload, std::string& error) {
  for (const auto& card : inMemory_)
    if (card.first == seq) {
      payload = card.second;
      return 0;
    }
  std::string reason;
  const int judged = dirFd_ < 0 ? -1 : JudgeCard(SeqName(seq, kCardSuffix), seq, payload, reason);
  if (judged == 0) return 0;
  if (!reason.empty()) {
    error = SetAside(SeqName(seq, kCardSuffix), reason);
    const auto at = std::find(waiting_.begin(), waiting_.end(), seq);
    if (at != waiting_.end()) waiting_.erase(at);
    return -1;
  }
  if (judged == 1) errno = EIO;  // cut short since it was written
  error = Reason("cannot read " + CardPath(seq));
  return -1;
}

CardSpool::Removal CardSpool::Forget(uint64_t seq) {
  Removal removal;
  const auto at = std::find(waiting_.begin(), waiting_.end(), seq);
  if (at == waiting_.end()) return removal;
  waiting_.erase(at);
  const size_t before = inMemory_.size();
  std::erase_if(inMemory_, [seq](const auto& card) { return card.first == seq; });
  if (dirFd_ < 0) return removal;
  if (seq != lastSeq_) {
    if (inMemory_.size() == before) removal.unlink = SeqName(seq, kCardSuffix);
    return removal;
  }
  // The newest card is what tells the next run where to go on: it stays
  // under another name, by a rename, which a crash either undoes (the card
  // is sent again, a duplicate by its seq) or keeps; no sync is needed.
  removal.keepAsLast = SeqName(seq, kCardSuffix);
  removal.lastName = SeqName(seq, kLastSuffix);
  if (lastKept_ != 0 && lastKept_ != seq) removal.oldLast = SeqName(lastKept_, kLastSuffix);
  lastKept_ = seq;
  return removal;
}

void CardSpool::Tidy(const Removal& removal) const {
  if (dirFd_ < 0) return;
  if (!removal.unlink.empty()) unlinkat(dirFd_, removal.unlink.c_str(), 0);
  if (!removal.keepAsLast.empty() &&
      renameat(dirFd_, removal.keepAsLast.c_str(), dirFd_, removal.lastName.c_str()) != 0) {
    // Never on disk (held in memory): the number is kept all the same.
    const int fd =
        openat(dirFd_, removal.lastName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return;
    close(fd);
  }
  if (!removal.oldLast.empty()) unlinkat(dirFd_, removal.oldLast.c_str(), 0);
}

size_t CardSpool::WriteHeldCards(std::string& error) {
  while (!inMemory_.empty()) {
    const auto& [seq, payload] = inMemory_.front();
    if (dirFd_ < 0) {
      error = "the spool is not open";
      break;
    }
    if (WriteCard(dirFd_, SeqName(seq, kCardSuffix), payload, diskCalls_) != 0) {
      error = Reason("cannot write " + CardPath(seq));
      break;
    }
    inMemory_.pop_front();
  }
  return inMemory_.size();
}

}  // namespace shell
