// The waits of qirna-vpn-client-short-waits, shared with the tests that
// check that the client really waits them out.
#pragma once

#include <chrono>

namespace qirna::e2e {

// The exit handler's wait (60 s in the shipped client).
inline constexpr std::chrono::milliseconds kShortExitWait{1500};
// The wait after an installation or start failure (5 s shipped).
inline constexpr std::chrono::milliseconds kShortFailureWait{1500};

}  // namespace qirna::e2e
