#pragma once

#include <string>

namespace reader_sim {

// A symbolic link to the device at a fixed path, so that a settings file can
// name the simulator without knowing which /dev/pts number it got.
class DeviceLink {
 public:
  DeviceLink() = default;
  ~DeviceLink();
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;

  // Puts a link to target at linkPath. An existing symbolic link there is
  // replaced; anything else (a file, a directory) is left alone and refused.
  // Returns 0, or -1 with the reason in LastError().
  int Create(const std::string& linkPath, const std::string& target);

  // Removes the link, unless someone has put something else there since.
  void Remove();

  const std::string& LastError() const { return lastError_; }

 private:
  std::string linkPath_;
  std::string target_;
  std::string lastError_;
};

}  // namespace reader_sim
