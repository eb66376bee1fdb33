// Profile files for the tray application's tests: a complete, valid profile
// (CA, an EC client identity "CN=bob" sealed under "secret", credentials,
// a server with a port) as JSON that a test may change, written into a
// private directory.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qirna::vpntray::testing {

inline constexpr char kIdentityPassword[] = "secret";
inline constexpr char kServer[] = "vpn.example.com:8443";

// All nine keys; valid as it stands.
nlohmann::ordered_json ValidProfile();

// A private directory that is removed with everything in it when the object
// goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& Path() const { return path_; }
  // Writes the bytes to the file `name` in the directory; returns its path.
  std::string Write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

}  // namespace qirna::vpntray::testing
