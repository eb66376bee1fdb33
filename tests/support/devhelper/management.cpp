// The management server of the development helper: one reader and one
// poller thread per client connection; Poll is held by the poller while the
// reader answers everything else. Every peer is a local user who may be
// hostile, and the helper runs as root: each connection is bounded in what
// it can hold (slots, time before authentication, request size and depth,
// held Polls, waiting events, tunnel changes), so that none can crash the
// helper or keep another user's client out.
#include "tests/support/devhelper/management.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/input_text.h"
#include "common/base/write_all.h"
#include "common/log/log.h"
#include "tests/support/devhelper/event_queue.h"
#include "tests/support/devhelper/rate_limit.h"

namespace qirna::devhelper {
namespace {

using json = nlohmann::json;

constexpr std::string_view kMalformedReply = "this is not JSON\n";
constexpr std::string_view kTooManyChanges = "too many connect and disconnect requests";
// A longer request line closes its connection. A Connect request carries a
// profile with its CA and identity, a few KiB; 1 MiB leaves ample room.
constexpr std::size_t kMaxRequestLine = 1024 * 1024;
// Arrays and objects nested in a request, counted from the request object
// itself. A request needs four (request, params, argument record, profile);
// nothing deeper is parsed, so no copy of a value can recurse deep.
constexpr int kMaxRequestDepth = 16;
// Connections served at once, each with a reader and a poller thread; more
// are closed as soon as they are accepted.
constexpr std::size_t kMaxConnections = 16;
// Connections of one user other than root served at once: a user runs one
// client, and no user can take every place from another's client.
constexpr std::size_t kMaxConnectionsPerUser = 4;
// Events waiting on one connection. A connection that lets more pile up
// (it does not poll, or does not read its replies) is closed: dropping
// events would leave its client showing a state that is not the tunnel's.
constexpr std::size_t kMaxQueuedEvents = 256;
// Connect and Disconnect requests of one connection: a burst of ten, then
// two a second; past that an error reply and no change, so that no
// connection floods the others with events.
constexpr double kChangeBurst = 10;
constexpr double kChangesPerSecond = 2;
// Out of descriptors or memory, the acceptor waits this long before it
// tries again; finished connections are reaped at least this often.
constexpr std::chrono::milliseconds kAcceptBackoff{100};
constexpr std::chrono::milliseconds kReapInterval{1000};
// Records that peers make: twenty at once, then ten a second, for the
// requests of each connection and for the connections accepted. Past that
// they are counted, and the count is logged once records may be written
// again: a flood of requests or connections must neither fill the
// operator's log nor hold every thread at the logger's one lock.
constexpr double kRecordBurst = 20;
constexpr double kRecordsPerSecond = 10;
// The longest Poll that is held; a longer "timeout" (or a negative one) is
// cut to this range, so no request can hold a thread for ever.
constexpr std::int64_t kMaxPollTimeoutMs = 60'000;
// Polls held at once on one connection; the client keeps one outstanding.
constexpr std::size_t kMaxHeldPolls = 8;

// Whether a process accepts connections on the socket at `addr`.
bool Answers(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return answered;
}

// Whether `line` nests arrays and objects deeper than `limit`, brackets
// inside strings aside. Looks at bytes only, so that a hostile depth is
// found before any parser or copy recurses into it.
bool DeeperThan(std::string_view line, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : line) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Waits until `fd` can be read or `deadline` has passed; false at the
// deadline.
bool ReadableBy(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read reports it
  }
}

bool ParseInt(std::string_view text, int& out) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size() && out >= 0;
}

}  // namespace

const char kManagementUsage[] =
    "  --password PW          the management password (default: a fresh one)\n"
    "  --record FILE          append every request line received to FILE\n"
    "  --refuse-password      answer VPNAuth.Auth with success false\n"
    "  --error METHOD=TEXT    answer METHOD with the error TEXT\n"
    "  --malformed METHOD     answer METHOD with bytes that are not JSON\n"
    "  --close-during-poll    close the connection when a Poll arrives\n"
    "  --connect-delay-ms N   wait between Connecting and Connected (100)\n"
    "  --auth-fail-event      end a connect with an authentication-failure Error event\n"
    "  --burst N              report a connect with N events at once\n"
    "  --auth-timeout-ms N    close a connection not authenticated after N ms (5000)\n"
    "  SIGUSR1 closes every management connection.\n";

bool ParseManagementOption(int argc, char** argv, int& i, ManagementOptions& options, bool& bad) {
  const std::string_view arg = argv[i];
  bad = false;
  // Flags.
  if (arg == "--refuse-password") {
    options.refuse_password = true;
    return true;
  }
  if (arg == "--close-during-poll") {
    options.close_during_poll = true;
    return true;
  }
  if (arg == "--auth-fail-event") {
    options.tunnel.auth_fail_event = true;
    return true;
  }
  // Options with a value, as "--name value" or "--name=value".
  static constexpr std::string_view kValued[] = {
      "--password", "--record",          "--error", "--malformed", "--connect-delay-ms",
      "--burst",    "--auth-timeout-ms", "--flood", "--flood-for", "--long-error"};
  for (std::string_view name : kValued) {
    if (!arg.starts_with(name)) continue;
    std::string_view rest = arg.substr(name.size());
    std::string_view value;
    if (rest.starts_with("=")) {
      value = rest.substr(1);
    } else if (rest.empty() && i + 1 < argc) {
      value = argv[++i];
    } else {
      continue;
    }
    int n = 0;
    if (name == "--password") {
      options.password = value;
    } else if (name == "--record") {
      options.record_path = value;
    } else if (name == "--error") {
      const auto eq = value.find('=');
      if (eq == std::string_view::npos || eq == 0) {
        bad = true;
        return true;
      }
      options.errors[std::string(value.substr(0, eq))] = std::string(value.substr(eq + 1));
    } else if (name == "--malformed") {
      options.malformed.emplace(value);
    } else if (name == "--connect-delay-ms" && ParseInt(value, n)) {
      options.tunnel.connect_delay = std::chrono::milliseconds(n);
    } else if (name == "--burst" && ParseInt(value, n)) {
      options.tunnel.burst = n;
    } else if (name == "--auth-timeout-ms" && ParseInt(value, n)) {
      options.auth_timeout = std::chrono::milliseconds(n);
    } else if (!ParseFloodOption(name, value, options.flood)) {
      bad = true;
    }
    return true;
  }
  return false;
}

struct ManagementServer::Connection {
  Connection(int f, uid_t u) : fd(f), uid(u) {}
  ~Connection() { ::close(fd); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const int fd;
  const uid_t uid;                                     // the peer's, from the socket
  bool authenticated = false;                          // the reader's own
  RateLimit changes{kChangeBurst, kChangesPerSecond};  // the reader's own
  RateLimit records{kRecordBurst, kRecordsPerSecond};  // the reader's own
  std::uint64_t unlogged = 0;                          // the reader's own
  bool announced = false;  // its "connected" record was written; set before its threads run
  EventQueue events{kMaxQueuedEvents};
  std::mutex write_mu;  // one reply at a time
  std::atomic<bool> closed{false};
  std::atomic<bool> done{false};  // both threads have ended

  std::mutex poll_mu;
  std::condition_variable poll_cv;
  std::deque<std::pair<json, std::int64_t>> polls;  // id, timeout; guarded by poll_mu

  std::thread reader, poller;

  // Whether a record of one of its requests may be written now. The first
  // one after a pause says how many were left out.
  bool MayLog() {
    if (!records.Allow()) {
      ++unlogged;
      return false;
    }
    LogUnlogged();
    return true;
  }
  void LogUnlogged() {
    if (unlogged == 0) return;
    log::Warn(unlogged, " requests of a management connection not logged: too many");
    unlogged = 0;
  }

  // Wakes both threads: the reader from its read, the poller from its wait
  // or from a write to a peer that does not read.
  void Close() {
    closed = true;
    ::shutdown(fd, SHUT_RDWR);
    events.Close();
    std::lock_guard lock(poll_mu);
    poll_cv.notify_all();
  }

  void Send(std::string_view text) {
    std::lock_guard lock(write_mu);
    // A client that went away is noticed by the reader.
    if (!closed) WriteAll(fd, text, {.no_signal = true});
  }

  void Reply(const json& id, const json& result) {
    Send(json{{"id", id}, {"result", result}, {"error", nullptr}}.dump() + "\n");
  }

  void ReplyError(const json& id, std::string_view error) {
    Send(json{{"id", id}, {"result", nullptr}, {"error", error}}.dump() + "\n");
  }
};

ManagementServer::ManagementServer(std::string socket_path, std::string password,
                                   ManagementOptions options)
    : path_(std::move(socket_path)),
      password_(std::move(password)),
      options_(std::move(options)),
      tunnel_(options_.tunnel, [this](const event::VPNStatusEvent& e) { deliver(e); }),
      flood_(options_.flood),
      accept_records_(kRecordBurst, kRecordsPerSecond) {}

ManagementServer::~ManagementServer() {
  Stop();
}

Result<void> ManagementServer::Start() {
  if (!options_.record_path.empty()) {
    // Made anew, never through a link: the record holds the password and
    // the profiles, and its directory may be one that others can write.
    record_fd_ = ::open(options_.record_path.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_APPEND | O_CLOEXEC, 0600);
    if (record_fd_ < 0) {
      return Fail("cannot make the request record " + options_.record_path + ": " +
                  std::strerror(errno) + (errno == EEXIST ? " (it must not exist yet)" : ""));
    }
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    return Fail("invalid management socket path: " + path_);
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  // A live helper's socket is never taken over; a socket file that nobody
  // listens on any more is left over from a helper that has gone.
  if (Answers(addr)) return Fail(path_ + " is served by another process");
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  // The socket file gets its mode from the socket as bind makes it: a mode
  // set by path afterwards would follow whatever another user put at the
  // path in between. Nothing else makes files while the mask is cleared.
  if (::fchmod(listener_, 0666) != 0) return Fail(std::string("fchmod: ") + std::strerror(errno));
  const mode_t mask = ::umask(0);
  const int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(mask);
  if (bound != 0) return Fail("bind " + path_ + ": " + std::strerror(bind_errno));
  bound_ = true;
  if (::listen(listener_, 16) != 0) return Fail(std::string("listen: ") + std::strerror(errno));
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

// Goes on after a failed accept, reaping finished connections on a timer
// too: out of descriptors, only their reaping frees some.
void ManagementServer::acceptLoop() {
  bool starved = false;  // said once until an accept succeeds again
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(kReapInterval.count()));
    if (stopping_) return;
    {
      std::lock_guard lock(conns_mu_);
      reapLocked();
    }
    if (unlogged_accepts_ > 0 && accept_records_.Allow()) logUnloggedAccepts();
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
      if (stopping_) return;
      if (!starved) {
        log::Warn("management socket: accept: ", std::strerror(err), "; trying again");
      }
      starved = true;
      std::this_thread::sleep_for(kAcceptBackoff);
      continue;
    }
    if (starved) log::Info("management socket: accepting again");
    starved = false;
    admit(fd);
  }
}

// Serves the new connection `fd`, or closes it when no place is left for
// it or for its user.
void ManagementServer::admit(int fd) {
  // One record for this connection at most, within the budget.
  const bool may_log = mayLogAccept();
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    if (may_log) {
      log::Warn("refusing a management client whose user is not known: ", std::strerror(errno));
    }
    ::close(fd);
    return;
  }
  std::lock_guard lock(conns_mu_);
  if (conns_.size() >= kMaxConnections) {
    if (may_log) log::Warn("refusing a management client: ", kMaxConnections, " are connected");
    ::close(fd);
    return;
  }
  if (cred.uid != 0 &&
      static_cast<std::size_t>(std::count_if(conns_.begin(), conns_.end(), [&](const auto& c) {
        return c->uid == cred.uid;
      })) >= kMaxConnectionsPerUser) {
    if (may_log) {
      log::Warn("refusing a management client of user ", cred.uid, ": ", kMaxConnectionsPerUser,
                " of its connections are open");
    }
    ::close(fd);
    return;
  }
  if (may_log) log::Info("management client connected");
  auto conn = std::make_unique<Connection>(fd, cred.uid);
  Connection& c = *conn;
  c.announced = may_log;
  conns_.push_back(std::move(conn));
  c.poller = std::thread([this, &c] { pollLoop(c); });
  c.reader = std::thread([this, &c] { serve(c); });
}

bool ManagementServer::mayLogAccept() {
  if (!accept_records_.Allow()) {
    ++unlogged_accepts_;
    return false;
  }
  logUnloggedAccepts();
  return true;
}

void ManagementServer::logUnloggedAccepts() {
  if (unlogged_accepts_ == 0) return;
  log::Warn(unlogged_accepts_, " management connections not logged: too many");
  unlogged_accepts_ = 0;
}

// Joins and frees the connections whose threads have ended (each reader
// joins its own poller).
void ManagementServer::reapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->done) {
      (*it)->reader.join();
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void ManagementServer::serve(Connection& conn) {
  const auto deadline = std::chrono::steady_clock::now() + options_.auth_timeout;
  std::string buffered;
  char buf[4096];
  while (!conn.closed) {
    // Counted from the accept, not from the last byte: trickling bytes
    // keeps no place.
    if (!conn.authenticated && !ReadableBy(conn.fd, deadline)) {
      if (conn.announced) {
        log::Warn("closing a management connection that did not authenticate within ",
                  options_.auth_timeout.count(), " ms");
      }
      break;
    }
    const ssize_t n = ::read(conn.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffered.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while (!conn.closed && (nl = buffered.find('\n')) != std::string::npos &&
           nl < kMaxRequestLine) {
      const std::string line = buffered.substr(0, nl + 1);
      buffered.erase(0, nl + 1);
      handle(conn, line);
    }
    // What is left holds no line feed within the bound.
    if (!conn.closed && buffered.size() > kMaxRequestLine) {
      if (conn.announced) {
        log::Warn("closing a connection whose request line is longer than ", kMaxRequestLine,
                  " bytes");
      }
      break;
    }
  }
  conn.LogUnlogged();
  if (conn.announced) log::Info("management client gone");
  unsubscribe(conn);
  conn.Close();
  conn.poller.join();
  conn.done = true;
}

void ManagementServer::subscribe(Connection& conn) {
  std::lock_guard lock(subscribers_mu_);
  if (std::find(subscribers_.begin(), subscribers_.end(), &conn) == subscribers_.end()) {
    subscribers_.push_back(&conn);
  }
}

void ManagementServer::unsubscribe(Connection& conn) {
  std::lock_guard lock(subscribers_mu_);
  std::erase(subscribers_, &conn);
}

// Runs under the tunnel's lock, so every queue gets the events in the
// order they happened.
void ManagementServer::deliver(const event::VPNStatusEvent& e) {
  std::lock_guard lock(subscribers_mu_);
  for (Connection* c : subscribers_) {
    if (!c->events.Push(e)) {
      log::Warn("closing a management connection that leaves more than ", kMaxQueuedEvents,
                " events unread");
      c->Close();
    }
  }
}

void ManagementServer::record(std::string_view line) {
  if (record_fd_ < 0) return;
  std::lock_guard lock(record_mu_);
  [[maybe_unused]] auto r = ::write(record_fd_, line.data(), line.size());
}

void ManagementServer::handle(Connection& conn, const std::string& line) {
  record(line);
  if (DeeperThan(line, kMaxRequestDepth)) {
    if (conn.MayLog()) log::Warn("request nested deeper than ", kMaxRequestDepth, " levels");
    conn.ReplyError(nullptr,
                    fmt::format("invalid request: nested deeper than {} levels", kMaxRequestDepth));
    return;
  }
  json req;
  try {
    req = json::parse(line);
  } catch (const json::exception&) {
    if (conn.announced) log::Warn("closing a connection that sent something other than JSON");
    conn.Close();
    return;
  }
  // JSON, but no request: an error reply, and the connection goes on.
  if (!req.is_object()) {
    if (conn.MayLog()) log::Warn("request that is not a JSON object");
    conn.ReplyError(nullptr, "invalid request: not a JSON object");
    return;
  }
  const json id = req.value("id", json());
  if (auto it = req.find("method"); it == req.end() || !it->is_string()) {
    if (conn.MayLog()) log::Warn("request ", CutInput(id.dump()), " without a method name");
    conn.ReplyError(id, "invalid request: \"method\" is not a string");
    return;
  }
  const std::string method = req["method"].get<std::string>();
  json params = json::object();
  if (auto it = req.find("params"); it != req.end() && it->is_array() && !it->empty()) {
    params = (*it)[0];
  }
  // The password is never logged.
  // A peer's id and method name are quoted in part: a record is not as
  // large as the line.
  if (conn.MayLog()) log::Info("request ", CutInput(id.dump()), ": ", CutInput(method));

  if (options_.malformed.contains(method)) {
    conn.Send(kMalformedReply);
    return;
  }
  if (auto it = options_.errors.find(method); it != options_.errors.end()) {
    conn.ReplyError(id, it->second);
    return;
  }
  if (method == "VPNAuth.Auth") {
    const bool ok = !options_.refuse_password && params.is_object() &&
                    params.value("password", json()).is_string() &&
                    params["password"].get<std::string>() == password_;
    // Subscribed before the answer: the events from then on are its own.
    if (ok) {
      subscribe(conn);
    } else {
      unsubscribe(conn);
    }
    conn.authenticated = ok;
    conn.Reply(id, {{"success", ok}});
    return;
  }
  if (!conn.authenticated) {
    conn.ReplyError(id, "not authenticated");
    return;
  }
  if (method == "VPNServiceProxy.Connect") {
    const bool has_profile = params.is_object() && params.value("profile", json()).is_object();
    const bool has_server = params.is_object() && params.value("server", json()).is_object();
    if (!has_profile && !has_server) {
      conn.ReplyError(id, "invalid profile");
      return;
    }
    if (!conn.changes.Allow()) {
      conn.ReplyError(id, kTooManyChanges);
      return;
    }
    const auto status = tunnel_.Connect();
    conn.Reply(id, {{"status", static_cast<std::int64_t>(status)}, {"error", ""}});
  } else if (method == "VPNServiceProxy.Status") {
    conn.Reply(id, {{"status", static_cast<std::int64_t>(tunnel_.Status())}});
  } else if (method == "VPNServiceProxy.Disconnect") {
    const bool force = params.is_object() && params.value("force", json()).is_boolean() &&
                       params["force"].get<bool>();
    if (!conn.changes.Allow()) {
      conn.ReplyError(id, kTooManyChanges);
      return;
    }
    const auto status = tunnel_.Disconnect(force);
    conn.Reply(id, {{"status", static_cast<std::int64_t>(status)}, {"error", ""}});
  } else if (method == "VPNServiceProxy.Poll") {
    if (options_.close_during_poll) {
      log::Info("closing the connection during a poll");
      conn.Close();
      return;
    }
    std::int64_t timeout = 10000;
    if (params.is_object() && params.value("timeout", json()).is_number_integer()) {
      const json& t = params["timeout"];
      timeout = t.is_number_unsigned()
                    ? static_cast<std::int64_t>(
                          std::min<std::uint64_t>(t.get<std::uint64_t>(), kMaxPollTimeoutMs))
                    : std::clamp<std::int64_t>(t.get<std::int64_t>(), 0, kMaxPollTimeoutMs);
    }
    {
      std::lock_guard lock(conn.poll_mu);
      if (conn.polls.size() < kMaxHeldPolls) {
        conn.polls.emplace_back(id, timeout);
        conn.poll_cv.notify_all();
        return;
      }
    }
    conn.ReplyError(id, "too many polls waiting");
  } else {
    conn.ReplyError(id, "rpc: can't find method " + method);
  }
}

// Holds each Poll until the connection's queue has events or the Poll's
// "timeout" (milliseconds) has passed, and answers with at most
// kMaxEventsPerReply of them.
void ManagementServer::pollLoop(Connection& conn) {
  for (;;) {
    std::pair<json, std::int64_t> poll;
    {
      std::unique_lock lock(conn.poll_mu);
      conn.poll_cv.wait(lock, [&] { return conn.closed || !conn.polls.empty(); });
      if (conn.closed) return;
      poll = std::move(conn.polls.front());
      conn.polls.pop_front();
    }
    auto events =
        conn.events.Take(kMaxEventsPerReply, flood_.Hold(std::chrono::milliseconds(poll.second)));
    // A flood comes on top of the reply's bound: it plays a helper that
    // sends more than it should.
    flood_.Add(events);
    if (conn.closed) return;
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& e : events) list.push_back(event::ToJSON(e));
    nlohmann::ordered_json reply = {
        {"id", poll.first}, {"result", {{"events", list}}}, {"error", nullptr}};
    conn.Send(reply.dump() + "\n");
  }
}

void ManagementServer::CloseConnections() {
  std::lock_guard lock(conns_mu_);
  for (auto& c : conns_) c->Close();
  log::Info("closed every management connection");
}

void ManagementServer::Stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    // Only our own socket file: a path we did not bind may be another's.
    if (bound_) ::unlink(path_.c_str());
  }
  std::list<std::unique_ptr<Connection>> conns;
  {
    std::lock_guard lock(conns_mu_);
    for (auto& c : conns_) c->Close();
    conns.swap(conns_);
  }
  for (auto& c : conns) c->reader.join();
  if (record_fd_ >= 0) ::close(record_fd_);
}

}  // namespace qirna::devhelper
