// The network-change monitor: DNS-state changes (inotify on the resolver
// configuration) announced on the process-local notification centre, and a
// blocking wait for a deleted or changed route (rtnetlink).
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/netmon.h"
#include "common/base/write_all.h"
#include "stand-ins/notify/center.h"
#include "stand-ins/notify/runloop.h"

namespace qirna::platform {
namespace {

// What the file's directory reports when the file is written, replaced,
// created or removed. Resolver managers replace the file by renaming a new
// one over it, so the directory is watched rather than the file's inode.
constexpr std::uint32_t kWatchMask =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB;

// Links followed from the resolver file towards the file it finally names;
// a longer chain, or a loop, is watched as far as this.
constexpr int kMaxLinks = 8;

// The monitor's inotify watches: the directory of the resolver file and,
// when that is a symbolic link (as resolver managers make it), the
// directory of each file on the way to the one it finally names, each with
// the names in it whose changes count.
struct Watches {
  int fd = -1;
  std::filesystem::path path;                  // the resolver file
  std::map<int, std::set<std::string>> names;  // by watch descriptor

  // Watches the directories on the resolver file's current way of links and
  // stops watching those no longer on it: resolver managers re-point the
  // link when they take over, and the old target is then nobody's. A target
  // whose directory does not exist yet is watched through the link alone.
  // Returns 0, or the errno of the resolver file's own directory, which must
  // be watched.
  int Update() {
    std::map<int, std::set<std::string>> next;
    std::filesystem::path hop = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
      const std::filesystem::path dir = hop.has_parent_path() ? hop.parent_path() : ".";
      const int wd = ::inotify_add_watch(fd, dir.c_str(), kWatchMask | IN_ONLYDIR);
      if (wd < 0) {
        if (links == 0) return errno;
        break;
      }
      next[wd].insert(hop.filename());
      std::error_code ec;
      if (!std::filesystem::is_symlink(hop, ec)) break;
      const auto target = std::filesystem::read_symlink(hop, ec);
      if (ec) break;
      // Left unnormalised: the kernel resolves "..", and any linked
      // directory on the way, when the watch is added.
      hop = target.is_absolute() ? target : dir / target;
    }
    for (const auto& [wd, unused] : names) {
      if (!next.contains(wd)) ::inotify_rm_watch(fd, wd);
    }
    names = std::move(next);
    return 0;
  }
};

struct Monitor {
  std::shared_ptr<notify::RunLoop> loop;
  notify::RunLoop::SourceId source = 0;
  int fd = -1;
};

std::mutex g_mu;
std::string g_resolvConf(kResolvConfPath);
std::optional<Monitor> netChangeRLSource;  // the registered monitor, if any

std::mutex g_observerMu;
std::function<void(detail::RouteWaitStep)> g_routeWaitObserver;

void registrationFailed(const std::string& reason) {
  // No line end. Nothing is left to tell of a failed write.
  WriteAll(STDERR_FILENO, "SCDynamicStoreSetNotificationKeys() failed: " + reason);
}

// Reads every pending event. True when one of them concerns a watched name,
// or when the kernel dropped events (any of them might have).
bool drainEvents(int fd, const std::map<int, std::set<std::string>>& watched) {
  bool relevant = false;
  alignas(inotify_event) char buf[sizeof(inotify_event) + NAME_MAX + 1 + 4096];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return relevant;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) {
        relevant = true;
        continue;
      }
      const auto it = watched.find(ev->wd);
      if (it == watched.end() || ev->len == 0) continue;
      if (it->second.contains(std::string(ev->name))) relevant = true;
    }
  }
}

// Removes the registered monitor, if any. Caller holds g_mu.
void removeLocked() {
  if (!netChangeRLSource) return;
  netChangeRLSource->loop->RemoveSource(netChangeRLSource->source);
  ::close(netChangeRLSource->fd);
  netChangeRLSource.reset();
}

std::int32_t registerLocked() {
  // A second registration replaces the first: one monitor at a time.
  removeLocked();

  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    registrationFailed(std::strerror(errno));
    return -1;
  }
  auto watches = std::make_shared<Watches>();
  watches->fd = fd;
  watches->path = g_resolvConf;
  if (const int err = watches->Update(); err != 0) {
    ::close(fd);
    registrationFailed(std::strerror(err));
    return -1;
  }

  Monitor monitor;
  try {
    monitor.loop = notify::RunLoop::Current();
  } catch (const std::system_error& e) {
    ::close(fd);
    registrationFailed(e.code().message());
    return -1;
  }
  monitor.fd = fd;
  monitor.source = monitor.loop->AddSource(fd, [watches] {
    // Everything pending is one batch: one notification at most.
    if (!drainEvents(watches->fd, watches->names)) return;
    // One of the links may have been re-pointed.
    watches->Update();
    onDynamicStoreChanged(nullptr, nullptr, nullptr);
  });
  netChangeRLSource = std::move(monitor);
  return 0;
}

}  // namespace

namespace detail {

void SetResolvConfPathForTesting(std::string path) {
  std::lock_guard lock(g_mu);
  g_resolvConf = std::move(path);
}

void SetRouteWaitObserverForTesting(std::function<void(RouteWaitStep)> observer) {
  std::lock_guard lock(g_observerMu);
  g_routeWaitObserver = std::move(observer);
}

bool ReportsRouteChange(const void* data, std::size_t length) {
  if (length > INT_MAX) return false;
  int len = static_cast<int>(length);
  for (auto* msg = static_cast<const nlmsghdr*>(data); NLMSG_OK(msg, len);
       msg = NLMSG_NEXT(msg, len)) {
    // NLMSG_ERROR reports a failed request: skipped like every other kind.
    if (msg->nlmsg_type != RTM_DELROUTE && msg->nlmsg_type != RTM_NEWROUTE) continue;
    if (msg->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) continue;
    if (static_cast<const rtmsg*>(NLMSG_DATA(msg))->rtm_family != AF_INET) continue;
    if (msg->nlmsg_type == RTM_DELROUTE) return true;
    if (msg->nlmsg_flags & NLM_F_REPLACE) return true;  // a changed route
  }
  return false;
}

}  // namespace detail
}  // namespace qirna::platform

using qirna::platform::detail::RouteWaitStep;

extern "C" std::int32_t register_network_change_monitor(void) {
  std::lock_guard lock(qirna::platform::g_mu);
  return qirna::platform::registerLocked();
}

extern "C" void remove_network_change_monitor(void) {
  std::lock_guard lock(qirna::platform::g_mu);
  qirna::platform::removeLocked();
}

extern "C" void onDynamicStoreChanged(void* /*store*/, void* /*changedKeys*/, void* /*info*/) {
  auto& center = qirna::notify::LocalCenter();
  center.Post(qirna::platform::kNetworkChangeNotification, &center);
}

extern "C" std::int32_t wait_for_route_change(void) {
  std::function<void(RouteWaitStep)> observer;
  {
    std::lock_guard lock(qirna::platform::g_observerMu);
    observer = qirna::platform::g_routeWaitObserver;
  }
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return 2;
  // The kernel counts some 830 bytes of the receive buffer for each route
  // message, so the default buffer (about 200 KiB) holds some 250 of them,
  // fewer than a VPN adds at once. 4 MiB, which the kernel doubles for its
  // bookkeeping, holds about 10,000. As root the system's cap on buffer
  // sizes (net.core.rmem_max) does not apply; otherwise the buffer is as
  // large as the cap allows.
  constexpr int kReceiveBuffer = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_ROUTE;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return 2;
  }
  if (observer) observer(RouteWaitStep::Listening);

  std::int32_t result = 2;
  alignas(nlmsghdr) static thread_local char buf[32768];
  while (true) {
    sockaddr_nl from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC makes the result the datagram's full length, so a cut one
    // is recognised and passed over.
    const ssize_t n =
        ::recvfrom(fd, buf, sizeof buf, MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The buffer overflowed and the kernel dropped messages; a deletion
        // may have been among them.
        qirna::WriteAll(STDOUT_FILENO,
                        "routing messages lost (receive buffer full); taken as a route "
                        "change\n");
        result = 0;
      }
      break;  // otherwise the socket is unusable: result 2
    }
    const bool whole = n > 0 && static_cast<std::size_t>(n) <= sizeof buf;
    // Only the kernel speaks for the routing table.
    if (whole && from.nl_pid == 0 &&
        qirna::platform::detail::ReportsRouteChange(buf, static_cast<std::size_t>(n))) {
      result = 0;
      break;
    }
    if (observer) observer(RouteWaitStep::Passed);
  }
  ::close(fd);
  return result;
}
