#pragma once

#include <sys/types.h>

#include <string>

namespace transponder {

// UUCP name: /dev/ttyS0 -> "LCK..ttyS0", /dev/pts/3 -> "LCK..pts_3".
std::string LockFileName(const std::string& devicePath);

// The live process that holds devicePath by a lock file in lockDirectory, either format; 0 when none.
// A symbolic link is followed first, so /dev/serial/by-id/... names the device's own lock.
pid_t LockHolder(const std::string& lockDirectory, const std::string& devicePath);

// The lock file of one device, held while the object holds it.
//
// Written so that both kinds of serial program see it as held: UUCP tools
// (minicom, lockdev) read the pid as ASCII on the first line; QLockFile
// (QSerialPort, cutecom) reads pid, program name and host name on three
// lines, takes the lock as stale when the pid's program has another name or
// the file is old, and removes a stale one only if it can flock() it. So the
// name is the executable's own and the file stays open under flock().
class LockFile {
 public:
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock for devicePath (already resolved), taking over a lock file
  // whose process has gone. 0 when taken; -1 otherwise, with Holder() the
  // holding process (-1 when held by a process whose pid the file does not
  // give yet), or 0 when the lock directory cannot be used.
  int Take(const std::string& lockDirectory, const std::string& devicePath);

  // Removes the lock file, but only while it still names this process.
  void Release();

  const std::string& Path() const { return path_; }
  pid_t Holder() const { return holder_; }
  const std::string& LastError() const { return lastError_; }

 private:
  int fd_ = -1;
  std::string path_;
  pid_t holder_ = 0;
  std::string lastError_;
};

}  // namespace transponder
