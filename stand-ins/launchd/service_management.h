// Stand-in for ServiceManagement's privileged-job calls. The system launchd
// domain is a root-owned registry directory holding one file per label,
// "<label>.plist", with the job's launchd property list. Blessing copies the
// job description that the helper tool's executable carries in its
// "__launchd_plist" section (after checking that its "__info_plist" and
// "__launchd_plist" name the label); by default that executable is the
// running one, which carries the helper's lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "stand-ins/launchd/authorization.h"

namespace qirna::launchd {

enum class Domain { SystemLaunchd, UserLaunchd };
inline constexpr Domain kSMDomainSystemLaunchd = Domain::SystemLaunchd;
inline constexpr Domain kSMDomainUserLaunchd = Domain::UserLaunchd;

// The error object of a failed call: a code and its description.
struct JobError {
  std::int64_t code = 0;
  std::string description;
};
inline constexpr std::int64_t kSMErrorInternalFailure = 2;
inline constexpr std::int64_t kSMErrorAuthorizationFailure = 4;
inline constexpr std::int64_t kSMErrorToolNotValid = 5;
inline constexpr std::int64_t kSMErrorJobNotFound = 6;

inline constexpr std::string_view kDefaultRegistryDir = "/var/lib/qirna-vpn/launchd";
// The right that removing a job of the system domain needs.
inline constexpr std::string_view kDaemonsModifyRight =
    "com.apple.ServiceManagement.daemons.modify";

// Registers the helper tool's job under `label`. Needs the superuser, except
// when the very same job is registered already: then nothing changes.
bool SMJobBless(Domain domain, std::string_view label, const AuthorizationRef& authorization,
                std::optional<JobError>* error);

// The registered job's launchd property list; none when there is no job.
std::optional<std::string> SMJobCopyDictionary(Domain domain, std::string_view label);

// Unregisters the job. Needs the superuser and a reference holding
// kDaemonsModifyRight. Removal takes effect at once, so `wait` changes nothing.
bool SMJobRemove(Domain domain, std::string_view label, const AuthorizationRef& authorization,
                 bool wait, std::optional<JobError>* error);

// Where the registry lives (kDefaultRegistryDir unless a test moves it).
std::string RegistryDir();
void SetRegistryDir(std::string dir);

// Whose embedded lists SMJobBless registers (the running executable unless
// a test names another).
void SetHelperExecutable(std::string path);

}  // namespace qirna::launchd
