// A peer of another user for tests of what runs as root: a child process
// that drops every privilege to a user before it runs the attack, and
// reports to the test through a pipe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace qirna::testing {

class PeerAs final {
 public:
  // Forks; the child drops its groups, group and user ids to `uid` (and the
  // group of that number) and runs `body` with the descriptor to report on.
  // The child exits when the body returns, with what it returns (0 for a
  // body that returns nothing), and is killed when the object goes or this
  // process ends (a body that holds connections calls Hold()). Between the
  // fork and the exit only async-signal-safe calls are sound, so the body
  // uses what was made before and plain system calls.
  template <class Body>
  PeerAs(uid_t uid, Body body)
      : PeerAs(uid, std::function<int(int)>([body = std::move(body)](int report) mutable {
                 if constexpr (std::is_void_v<std::invoke_result_t<Body&, int>>) {
                   body(report);
                   return 0;
                 } else {
                   return static_cast<int>(body(report));
                 }
               })) {}
  PeerAs(uid_t uid, const std::function<int(int report)>& body);
  ~PeerAs();
  PeerAs(const PeerAs&) = delete;
  PeerAs& operator=(const PeerAs&) = delete;

  // The next line the body reported; none when it reported nothing more
  // within the time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits at most `timeout` for the child to end: its wait status, or none.
  std::optional<int> WaitFor(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string buffered_;
  std::optional<int> status_;
};

// In the child: one report line.
void Report(int fd, std::string_view text);

// In the child: keeps what it has open until it is killed.
[[noreturn]] void Hold();

}  // namespace qirna::testing
