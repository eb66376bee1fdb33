// The registry of privileged jobs behind SMJobBless, SMJobCopyDictionary and
// SMJobRemove.
#include "stand-ins/launchd/service_management.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/base/replace_file.h"
#include "stand-ins/launchd/elf_section.h"

namespace qirna::launchd {
namespace {

// Guards both settings below; every read or write of them takes it, and each reader returns a
// copy, so no lock is held while files are touched.
std::mutex g_mu;
std::string g_registry_dir(kDefaultRegistryDir);
// On Linux this names the running executable, so by default SMJobBless reads the sections of the
// process that calls it.
std::string g_helper_executable = "/proc/self/exe";

std::string HelperExecutable() {
  std::lock_guard lock(g_mu);
  return g_helper_executable;
}

// Always returns false so a caller can return it directly; with a null `error` the code and
// description are dropped.
bool Failed(std::optional<JobError>* error, std::int64_t code, std::string description) {
  if (error != nullptr) *error = JobError{code, std::move(description)};
  return false;
}

// The label names a file in the registry: nothing that could leave it.
bool ValidLabel(std::string_view label) {
  // The two-byte view is needed: a plain literal would stop at its NUL and let NUL through. "..x"
  // passes, while "a/b" and "" do not.
  return !label.empty() && label != "." && label != ".." &&
         label.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

std::string JobPath(std::string_view label) {
  // Reads the directory afresh, so a SetRegistryDir takes effect for the next call.
  return RegistryDir() + "/" + std::string(label) + ".plist";
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The string value that follows <key>KEY</key> in a property list.
std::optional<std::string> StringForKey(std::string_view plist, std::string_view key) {
  const std::string key_tag = "<key>" + std::string(key) + "</key>";
  auto at = plist.find(key_tag);
  if (at == std::string_view::npos) return std::nullopt;
  at = plist.find_first_not_of(" \t\r\n", at + key_tag.size());
  constexpr std::string_view open = "<string>", close = "</string>";
  if (at == std::string_view::npos || plist.substr(at, open.size()) != open) return std::nullopt;
  at += open.size();
  const auto end = plist.find(close, at);
  // An unterminated <string> yields nullopt rather than the rest of the text.
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(plist.substr(at, end - at));
}

// Writes the job file whole or not at all: a temporary file in the registry,
// then a rename over the old one (which never follows a planted link).
bool WriteJob(const std::string& path, const std::string& text, std::optional<JobError>* error) {
  const std::string dir = RegistryDir();
  std::error_code ec;
  // Succeeds without error when the directory already exists.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Failed(error, kSMErrorInternalFailure, "mkdir " + dir + ": " + ec.message());
  // The job file is written with mode 0644.
  if (auto written = ReplaceFile(path, text, 0644); !written)
    return Failed(error, kSMErrorInternalFailure, written.error().Message());
  return true;
}
}  // namespace

std::string RegistryDir() {
  std::lock_guard lock(g_mu);
  return g_registry_dir;
}

void SetRegistryDir(std::string dir) {
  std::lock_guard lock(g_mu);
  g_registry_dir = std::move(dir);
}

void SetHelperExecutable(std::string path) {
  std::lock_guard lock(g_mu);
  g_helper_executable = std::move(path);
}

bool SMJobBless(Domain domain, std::string_view label, const AuthorizationRef& authorization,
                std::optional<JobError>* error) {
  if (domain != kSMDomainSystemLaunchd) {
    return Failed(error, kSMErrorInternalFailure,
                  "only the system launchd domain takes helper tools");
  }
  if (!ValidLabel(label)) {
    return Failed(error, kSMErrorToolNotValid, "invalid job label \"" + std::string(label) + "\"");
  }
  if (!authorization) return Failed(error, kSMErrorAuthorizationFailure, "no authorization");

  // The helper tool's own description of itself must name this label.
  const std::string exe = HelperExecutable();
  // Both sections are read before either is checked; when both fail, the first one's error is
  // reported.
  auto info = ReadElfSection(exe, "__info_plist");
  auto job = ReadElfSection(exe, "__launchd_plist");
  if (!info || !job) {
    return Failed(error, kSMErrorToolNotValid,
                  "helper tool is not valid: " + (!info ? info.error() : job.error()).Message());
  }
  // A missing key gives nullopt, which never equals the label, so it fails like a wrong name.
  if (StringForKey(*info, "CFBundleIdentifier") != label || StringForKey(*job, "Label") != label) {
    return Failed(
        error, kSMErrorToolNotValid,
        "helper tool is not valid: its property lists do not name the job " + std::string(label));
  }

  const std::string path = JobPath(label);
  // A byte-identical registered job succeeds without the superuser test; the reference is only
  // checked to be non-null, never for a right.
  if (ReadFile(path) == *job) return true;  // already registered as it is
  if (::geteuid() != 0) {
    return Failed(error, kSMErrorAuthorizationFailure,
                  "authorization failure: changing the system launchd domain needs the superuser");
  }
  return WriteJob(path, *job, error);
}

std::optional<std::string> SMJobCopyDictionary(Domain domain, std::string_view label) {
  // An invalid domain or label is answered like an absent job, with nullopt.
  if (domain != kSMDomainSystemLaunchd || !ValidLabel(label)) return std::nullopt;
  return ReadFile(JobPath(label));
}

bool SMJobRemove(Domain domain, std::string_view label, const AuthorizationRef& authorization,
                 bool /*wait*/, std::optional<JobError>* error) {
  if (domain != kSMDomainSystemLaunchd) {
    return Failed(error, kSMErrorInternalFailure,
                  "only the system launchd domain takes helper tools");
  }
  if (!ValidLabel(label)) {
    return Failed(error, kSMErrorToolNotValid, "invalid job label \"" + std::string(label) + "\"");
  }
  // Rights are checked before the file is looked at, so a caller lacking them gets an
  // authorization failure even for a label with no job.
  if (!authorization || !authorization->Has(std::string(kDaemonsModifyRight)) || ::geteuid() != 0) {
    return Failed(error, kSMErrorAuthorizationFailure,
                  "authorization failure: changing the system launchd domain needs the superuser");
  }
  const std::string path = JobPath(label);
  if (::unlink(path.c_str()) == 0) return true;
  // Only a missing file maps to JobNotFound; any other errno, such as a permission error, is an
  // internal failure.
  if (errno == ENOENT) {
    return Failed(error, kSMErrorJobNotFound,
                  "no job " + std::string(label) + " in the system launchd domain");
  }
  return Failed(error, kSMErrorInternalFailure, "remove " + path + ": " + std::strerror(errno));
}

}  // namespace qirna::launchd
