// A management connection to the development helper spoken by hand, one
// line at a time: for requests no client would send, and for peers that
// hold connections or Polls without reading.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/write_all.h"

namespace qirna::testing {

// A management connection spoken by hand, one line at a time.
class RawConnection {
 public:
  explicit RawConnection(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      throw std::runtime_error("connect " + path);
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Send(std::string_view text) { return qirna::WriteAll(fd_, text, {.no_signal = true}) == 0; }

  // The next line without its line feed; none when the helper closed the
  // connection or sent nothing within the time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
        std::string line = buffered_.substr(0, nl);
        buffered_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) {
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Whether the helper closes the connection within the time.
  bool ClosedByPeer(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }

  // Authenticates (with the tests' password "pw" unless another is given):
  // whether the helper said yes.
  bool Authenticate(std::string_view password = "pw") {
    if (!Send(R"({"method":"VPNAuth.Auth","params":[{"password":)" +
              nlohmann::json(std::string(password)).dump() +
              R"(}],"id":100})"
              "\n")) {
      return false;
    }
    auto line = ReadLine();
    return line &&
           nlohmann::json::parse(*line) ==
               nlohmann::json::parse(R"({"id":100,"result":{"success":true},"error":null})");
  }

 private:
  int fd_;
  std::string buffered_;
};

}  // namespace qirna::testing
