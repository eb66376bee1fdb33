// The argument and result records of the management protocol's five
// methods, with their JSON forms: every field written, in this order.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "client/vpnctk/common/records.h"
#include "client/vpnctk/rpc/jsonrpc.h"
#include "common/base/error.h"
#include "common/event/event.h"
#include "common/profile/profile.h"

namespace qirna::rpc {

// Method names as they go into "method".
inline constexpr std::string_view kMethodAuth = "VPNAuth.Auth";
inline constexpr std::string_view kMethodConnect = "VPNServiceProxy.Connect";
inline constexpr std::string_view kMethodStatus = "VPNServiceProxy.Status";
inline constexpr std::string_view kMethodDisconnect = "VPNServiceProxy.Disconnect";
inline constexpr std::string_view kMethodPoll = "VPNServiceProxy.Poll";

// The Poll "timeout" the client always sends.
inline constexpr std::int64_t kPollTimeout = 10000;

struct AuthArgs {
  std::string Password;
};
struct AuthResult {
  bool Success = false;
};
// Either the profile alone or the three records; an absent one is null.
struct ConnectArgs {
  const profile::VPNProfile* Profile = nullptr;
  const common::VPNServer* Server = nullptr;
  const common::VPNCredential* Credential = nullptr;
  const common::VPNConfiguration* Config = nullptr;
};
struct DisconnectArgs {
  bool Force = false;
};
struct NoArgs {};
struct PollArgs {
  std::int64_t Timeout = 0;
};
struct PollResult {
  std::vector<event::VPNStatusEvent> Events;
};
struct StatusResult {
  common::VPNConnectionStatus Status = 0;
};
struct VPNResult {
  std::int64_t Status = 0;
  std::string Error;
};

// Argument records as JSON text.
void AppendJSON(std::string& out, const AuthArgs& args);
// Fails when a record cannot be written as JSON.
Result<void> AppendJSON(std::string& out, const ConnectArgs& args);
void AppendJSON(std::string& out, const DisconnectArgs& args);
void AppendJSON(std::string& out, const NoArgs& args);
void AppendJSON(std::string& out, const PollArgs& args);

// Result records from a reply's "result": unknown keys are ignored, absent
// or null ones leave the field as it was, the last of equal keys counts; a
// value of another JSON type fails with the decoder's message. An absent or
// null "events" is no events.
Result<void> FromJSON(const JSONValue& j, AuthResult& r);
Result<void> FromJSON(const JSONValue& j, PollResult& r);
Result<void> FromJSON(const JSONValue& j, StatusResult& r);
Result<void> FromJSON(const JSONValue& j, VPNResult& r);

// Encodes `args` for jsonrpc::Client::Call, which runs before `args` ends.
template <class Args>
jsonrpc::ParamsEncoder Params(const Args& args) {
  return {[](std::string& out, const void* a) -> Result<void> {
            const Args& typed = *static_cast<const Args*>(a);
            if constexpr (std::is_void_v<decltype(AppendJSON(out, typed))>) {
              AppendJSON(out, typed);
              return {};
            } else {
              return AppendJSON(out, typed);
            }
          },
          &args};
}

// Decodes a call's result into `record`, for jsonrpc::Client::Call.
template <class Record>
jsonrpc::ResultDecoder Into(Record& record) {
  return {[](const JSONValue& j, void* r) { return FromJSON(j, *static_cast<Record*>(r)); },
          &record};
}

}  // namespace qirna::rpc
