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

namespace qirna::testing {

class PeerAs final {
 public:
  // Forks; the child drops its groups, group and user ids to `uid` (and the
  // group of that number) and runs `body` with the descriptor to report on.
  // The child ends when the body returns, and is killed when the object
  // goes (a body that holds connections calls Hold()).
  PeerAs(uid_t uid, const std::function<void(int report)>& body);
  ~PeerAs();
  PeerAs(const PeerAs&) = delete;
  PeerAs& operator=(const PeerAs&) = delete;

  // The next line the body reported; none when it reported nothing more
  // within the time.
  std::optional<std::string> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int report_ = -1;
  std::string buffered_;
};

// In the child: one report line.
void Report(int fd, std::string_view text);

// In the child: keeps what it has open until it is killed.
[[noreturn]] void Hold();

}  // namespace qirna::testing
