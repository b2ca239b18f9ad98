#pragma once

#include <sys/stat.h>

#include <string>

namespace transponder {

// A file is judged before it is opened: OpenForJudging opens it with
// O_PATH, which runs no driver (a serial port would raise DTR and RTS, a
// watchdog would start) and waits on no FIFO, and fills in its fstat; once
// judged, OpenJudged opens that same file for real through /proc/self/fd,
// so the name cannot be swapped for another in between.

// What a node is, for a message that says why it is not the file wanted:
// "a regular file", "a symbolic link" (from lstat), "a directory", "a FIFO",
// "a socket", "a device" (a character device), "a block device".
std::string FileKind(mode_t mode);

// The O_PATH descriptor, or -1 with errno set.
int OpenForJudging(const std::string& path, struct stat& info);

// The file behind node opened with flags, or -1 with errno set (EXDEV: the
// name leads elsewhere now, seen only where /proc is missing). node stays open.
int OpenJudged(int node, const std::string& path, const struct stat& judged, int flags);

}  // namespace transponder
