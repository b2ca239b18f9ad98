/*
 * Lists, reads and writes the files that tests set up or examine, and captures in memory what a
 * call prints. The functions share no state. NamesIn throws when its directory cannot be opened,
 * whereas the functions that create files return -1 on failure.
 */
#include "tests/support/test_files.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testing_support {

std::vector<std::string> NamesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order, so sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return out ? 0 : -1;
}

std::string UucpLockText(pid_t pid) {
  char text[16];
  // Pid 1234 becomes six spaces, the four digits and a newline: 11 characters, which fit in text
  // with the terminating NUL.
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

int BindSocketAt(const std::string& path) {
  const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  const int bound = bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
  close(sock);  // the socket's file stays
  return bound == 0 ? 0 : -1;
}

Captured CaptureStreams(const std::function<int(std::FILE* out, std::FILE* err)>& call) {
  char* outText = nullptr;
  char* errText = nullptr;
  size_t outSize = 0;
  size_t errSize = 0;
  std::FILE* out = open_memstream(&outText, &outSize);
  std::FILE* err = open_memstream(&errText, &errSize);
  Captured captured;
  captured.status = call(out, err);
  // Closing flushes the stream and settles its buffer pointer and size, so both must be closed
  // before the text is copied.
  std::fclose(out);
  std::fclose(err);
  captured.out.assign(outText, outSize);
  captured.err.assign(errText, errSize);
  // open_memstream allocates these buffers with malloc and leaves them to the caller.
  free(outText);
  free(errText);
  return captured;
}

}  // namespace testing_support
