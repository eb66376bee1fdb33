// A scripted management-socket peer for tests: the far end of a socket pair
// (or of an accepted connection) that reads the client's requests line by
// line and writes whatever replies a test chooses.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/write_all.h"

namespace qirna::testing {

class ScriptedPeer final {
 public:
  // A connected pair: the peer keeps one end, ClientFd() hands out the other.
  ScriptedPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    fd_ = fds[0];
    client_fd_ = fds[1];
  }
  // The peer end of an accepted connection.
  explicit ScriptedPeer(int fd) : fd_(fd) {}
  ~ScriptedPeer() {
    if (fd_ >= 0) ::close(fd_);
    if (client_fd_ >= 0) ::close(client_fd_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // The client's end; the caller owns it afterwards.
  int TakeClientFd() {
    const int fd = client_fd_;
    client_fd_ = -1;
    return fd;
  }
  int fd() const { return fd_; }

  // One request with its line feed; empty at end of stream.
  std::string ReadRequest() {
    for (;;) {
      if (const auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl + 1);
        buffered_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        std::string rest = std::move(buffered_);
        buffered_.clear();
        return rest;
      }
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  nlohmann::json ReadRequestJSON() {
    const std::string line = ReadRequest();
    if (line.empty()) return nullptr;
    return nlohmann::json::parse(line);
  }

  // Whatever the client writes until it closes its end.
  std::string ReadToEOF() {
    std::string all = std::move(buffered_);
    buffered_.clear();
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return all;
      all.append(buf, static_cast<std::size_t>(n));
    }
  }

  // True when no byte arrives within `wait` (a bounded check for requests
  // that must not be sent).
  bool NothingWithin(std::chrono::milliseconds wait) {
    if (!buffered_.empty()) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
  }

  void Send(std::string_view bytes) {
    if (WriteAll(fd_, bytes, {.no_signal = true}) != 0)
      throw std::runtime_error("peer send failed");
  }

  // {"id":<id>,"result":<result>,"error":null}
  void Reply(std::uint64_t id, std::string_view result) {
    Send("{\"id\":" + std::to_string(id) + ",\"result\":" + std::string(result) +
         ",\"error\":null}\n");
  }
  void ReplyError(std::uint64_t id, std::string_view error) {
    Send("{\"id\":" + std::to_string(id) +
         ",\"result\":null,\"error\":" + nlohmann::json(std::string(error)).dump() + "}\n");
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Stops reading: the client's next write fails, its reading goes on.
  void ShutdownRead() { ::shutdown(fd_, SHUT_RD); }

 private:
  int fd_ = -1;
  int client_fd_ = -1;
  std::string buffered_;
};

}  // namespace qirna::testing
