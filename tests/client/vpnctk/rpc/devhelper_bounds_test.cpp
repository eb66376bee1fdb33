// The development helper's management server against hostile local peers:
// the real helper binary as root, its peers in child processes of another
// user where the attack is one, and the real RPC client beside them. Each
// case is an attack that once crashed the helper, kept clients out, took
// their events or turned its paths against root.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/vpnctk/rpc/client.h"
#include "tests/client/vpnctk/rpc/dev_helper.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/peer_as.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::rpc {
namespace {

using namespace std::chrono_literals;
using devhelper_testing::DevHelper;
using devhelper_testing::RawConnection;
using event::VPNStatus;
using testing::Hold;
using testing::PeerAs;
using testing::Report;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;

long MillisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::size_t Occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The events of the next Poll reply on `c`, after sending the Poll.
std::optional<json> PollOnce(RawConnection& c, int id, int timeout_ms = 2000) {
  if (!c.Send(
          fmt::format(R"({{"method":"VPNServiceProxy.Poll","params":[{{"timeout":{}}}],"id":{}}})"
                      "\n",
                      timeout_ms, id))) {
    return std::nullopt;
  }
  auto line = c.ReadLine(10s);
  if (!line) return std::nullopt;
  auto reply = json::parse(*line);
  if (reply["id"] != id || !reply["result"].is_object()) return std::nullopt;
  return reply["result"]["events"];
}

const char kConnect[] =
    R"({"method":"VPNServiceProxy.Connect","params":[{"profile":{"server":"vpn.example.net"},)"
    R"("server":null,"credential":null,"config":null}],"id":)";

std::string ConnectRequest(int id) {
  return kConnect + std::to_string(id) + "}\n";
}

std::string DisconnectRequest(int id, bool force = false) {
  return fmt::format(
      R"({{"method":"VPNServiceProxy.Disconnect","params":[{{"force":{}}}],"id":{}}})"
      "\n",
      force, id);
}

// The next event on the client's channel, waiting at most `timeout`.
std::optional<VPNStatus> NextEvent(EventChannel& chan, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (auto e = chan.TryReceive()) return e->Status;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
}

std::vector<VPNStatus> NextEvents(EventChannel& chan, std::size_t n) {
  std::vector<VPNStatus> out;
  while (out.size() < n) {
    auto e = NextEvent(chan);
    if (!e) break;
    out.push_back(*e);
  }
  return out;
}

class DevHelperBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root: the helper runs as root, its peers as other users";
    }
  }

  // A client of `helper` authenticated with "pw", polling.
  std::shared_ptr<RPCClient> Polling(DevHelper& helper) {
    auto client = NewClient(Context{}, helper.At());
    if (!client) {
      ADD_FAILURE() << client.error().Message() << "\n" << helper.Output();
      return nullptr;
    }
    if (auto auth = (*client)->Authenticate("pw"); !auth) {
      ADD_FAILURE() << auth.error().Message() << "\n" << helper.Output();
      return nullptr;
    }
    (*client)->StartPolling();
    return *client;
  }

  static bool Alive(DevHelper& helper) { return ::waitpid(helper.Pid(), nullptr, WNOHANG) == 0; }

  testing::LogCapture log_;
  profile::VPNProfile profile_ = [] {
    profile::VPNProfile p;
    p.Server = "vpn.example.net";
    return p;
  }();
};

// The method name of a request sent before authentication reaches the root
// operator's terminal in a record: its escape sequences are written
// escaped, byte for byte, and nothing of them raw.
TEST_F(DevHelperBounds, PeersTextReachesTheTerminalEscaped) {
  DevHelper helper({}, DevHelper::Stderr::kTerminal);
  ASSERT_TRUE(helper.WaitOutput("serving ")) << helper.Output();
  ASSERT_NE(helper.Output().find("\x1b[32m INFO\x1b[0m"), std::string::npos)
      << "the helper's standard error is a terminal, so its records are coloured";
  PeerAs peer(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    c.Send(R"({"method":"X\u001b]0;OWNED-TITLE\u0007\u001b[2J\u001b[H","params":[{}],"id":1})"
           "\n");
    Report(report, c.ReadLine().value_or("no reply"));
  });
  auto reply = peer.Next();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(*reply),
            json::parse(R"({"id":1,"result":null,"error":"not authenticated"})"));

  // Written escaped, and the record ends there.
  const std::string want = R"(request 1: X\x1b]0;OWNED-TITLE\a\x1b[2J\x1b[H)"
                           "\n";
  EXPECT_TRUE(helper.WaitOutput(want)) << helper.Output();
  const std::string out = helper.Output();
  EXPECT_EQ(out.find("\x1b]"), std::string::npos) << "a title was set";
  EXPECT_EQ(out.find("\x1b[2J"), std::string::npos) << "the screen was cleared";
  EXPECT_EQ(out.find('\a'), std::string::npos);
}

// Nesting is counted before the request is parsed: too deep gets an error
// reply, a request within the bound is served, brackets inside strings do
// not count, and the helper serves on.
TEST_F(DevHelperBounds, DeepRequestsAreRefusedAndTheHelperServesOn) {
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  const std::string refused =
      R"({"id":null,"result":null,"error":"invalid request: nested deeper than 16 levels"})";
  struct Case {
    const char* name;
    std::string request;
    json reply;
  };
  const Case cases[] = {
      {"an id nested 87,625 levels (175 KB)",
       R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":)" + nested(87'625) + "}",
       json::parse(refused)},
      {"params[0] nested 87,625 levels",
       R"({"method":"VPNServiceProxy.Status","params":[)" + nested(87'625) + R"(],"id":2})",
       json::parse(refused)},
      {"objects under a key nobody reads",
       R"({"method":"VPNServiceProxy.Status","params":[{}],"id":3,"x":)" +
           [] {
             std::string s;
             for (int i = 0; i < 20; ++i) s += R"({"a":)";
             return s + "1" + std::string(20, '}');
           }() +
           "}",
       json::parse(refused)},
      {"17 levels", R"({"method":"VPNServiceProxy.Status","params":[{}],"id":)" + nested(16) + "}",
       json::parse(refused)},
      {"16 levels are served",
       R"({"method":"VPNServiceProxy.Status","params":[{}],"id":)" + nested(15) + "}",
       {{"id", json::parse(nested(15))}, {"result", nullptr}, {"error", "not authenticated"}}},
      {"brackets in a string do not count",
       R"({"method":"VPNAuth.Auth","params":[{"password":"\"[{)" + std::string(100, '[') +
           R"("}],"id":4})",
       json::parse(R"({"id":4,"result":{"success":false},"error":null})")},
  };
  DevHelper helper({});
  PeerAs peer(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    for (const auto& cs : cases) {
      c.Send(cs.request + "\n");
      Report(report, c.ReadLine(10s).value_or("no reply"));
    }
  });
  for (const auto& c : cases) {
    auto reply = peer.Next();
    ASSERT_TRUE(reply) << c.name << "\n" << helper.Output();
    EXPECT_EQ(json::parse(*reply, nullptr, false), c.reply) << c.name;
  }
  ASSERT_TRUE(Alive(helper));
  auto client = Polling(helper);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Status(), 1);
}

// A record quotes at most 64 bytes of a peer's id and method name: a
// request line of nearly 1 MiB makes a record of a line's size.
TEST_F(DevHelperBounds, RecordsQuoteAPeersTextInPart) {
  DevHelper helper({});
  const std::string method(500'000, 'm');
  const std::string id = "\"" + std::string(500'000, 'i') + "\"";
  PeerAs peer(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    c.Send(R"({"method":")" + method + R"(","params":[{}],"id":)" + id + "}\n");
    Report(report, c.ReadLine().has_value() ? "answered" : "no reply");
  });
  EXPECT_EQ(peer.Next(), "answered");
  EXPECT_TRUE(helper.WaitOutput("request \\\"" + std::string(63, 'i') +
                                "...: " + std::string(64, 'm') + "...\""))
      << helper.Output().substr(0, 2000);
  const std::string out = helper.Output();
  EXPECT_LT(out.size(), 4096u);
}

// Not authenticated within the time after the accept (shortened here from
// five seconds): closed, whether the peer is silent, trickles a byte at a
// time or gave a wrong password. An authenticated connection stays.
TEST_F(DevHelperBounds, UnauthenticatedConnectionsAreClosedAtTheDeadline) {
  constexpr long kDeadlineMs = 500;
  DevHelper helper({"--auth-timeout-ms", std::to_string(kDeadlineMs)});
  PeerAs peer(kNobody, [&](int report) {
    const std::string auth = R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":1})"
                             "\n";
    {
      const auto start = Clock::now();
      RawConnection silent(helper.Socket());
      Report(report, silent.ClosedByPeer(10s) ? std::to_string(MillisecondsSince(start)) : "open");
    }
    {
      const auto start = Clock::now();
      RawConnection trickle(helper.Socket());
      bool closed = false;
      for (std::size_t i = 0; i < auth.size() && !closed; ++i) {
        trickle.Send(auth.substr(i, 1));
        closed = trickle.ClosedByPeer(100ms);
      }
      Report(report, closed ? std::to_string(MillisecondsSince(start)) : "open");
    }
    {
      const auto start = Clock::now();
      RawConnection wrong(helper.Socket());
      wrong.Send(R"({"method":"VPNAuth.Auth","params":[{"password":"no"}],"id":1})"
                 "\n");
      wrong.ReadLine();
      Report(report, wrong.ClosedByPeer(10s) ? std::to_string(MillisecondsSince(start)) : "open");
    }
    {
      RawConnection good(helper.Socket());
      const bool in = good.Authenticate();
      const bool stays = !good.ClosedByPeer(std::chrono::milliseconds(3 * kDeadlineMs));
      good.Send(R"({"method":"VPNServiceProxy.Status","params":[{}],"id":2})"
                "\n");
      const bool served = good.ReadLine().has_value();
      Report(report, in && stays && served ? "served" : "not served");
    }
  });
  for (const char* name : {"silent", "trickling", "wrong password"}) {
    auto after = peer.Next();
    ASSERT_TRUE(after) << name;
    ASSERT_NE(*after, "open") << name << " was never closed";
    EXPECT_GE(std::stol(*after), kDeadlineMs) << name << " was closed before its time";
  }
  EXPECT_EQ(peer.Next(), "served");
  EXPECT_TRUE(
      helper.WaitOutput("closing a management connection that did not authenticate within " +
                        std::to_string(kDeadlineMs) + " ms"));
}

// One user opening sixteen connections, authenticated so that they would
// hold their places for good, gets four; another user's peer and root's
// client still get in, and root is not held to the four.
TEST_F(DevHelperBounds, OneUserCannotTakeEveryPlace) {
  DevHelper helper({});
  PeerAs squatter(kNobody, [&](int report) {
    std::vector<std::unique_ptr<RawConnection>> held;
    int admitted = 0;
    int refused = 0;
    for (int i = 0; i < 16; ++i) {
      held.push_back(std::make_unique<RawConnection>(helper.Socket()));
      if (held.back()->Authenticate()) {
        ++admitted;
      } else if (held.back()->ClosedByPeer(1s)) {
        ++refused;
      }
    }
    Report(report, fmt::format("{} admitted, {} refused", admitted, refused));
    Hold();
  });
  ASSERT_EQ(squatter.Next(), "4 admitted, 12 refused") << helper.Output();
  EXPECT_TRUE(helper.WaitOutput(
      "msg=\"refusing a management client of user 65534: 4 of its connections are open\""));

  // A flood of connections, each refused: its records stay within their
  // budget of twenty and ten a second, and the rest are counted.
  PeerAs flooder(kNobody, [&](int report) {
    const auto start = Clock::now();
    for (int i = 0; i < 300; ++i) {
      RawConnection c(helper.Socket());
      c.ClosedByPeer();
    }
    Report(report, std::to_string(MillisecondsSince(start)));
  });
  const auto flood_ms = flooder.Next();
  ASSERT_TRUE(flood_ms);
  EXPECT_TRUE(helper.WaitOutput("management connections not logged: too many")) << helper.Output();
  EXPECT_LE(Occurrences(helper.Output(), "refusing a management client of user 65534"),
            16 + 10 * (std::stoul(*flood_ms) / 1000 + 1));

  PeerAs other(kOtherUser, [&](int report) {
    RawConnection c(helper.Socket());
    Report(report, c.Authenticate() ? "in" : "out");
  });
  EXPECT_EQ(other.Next(), "in");

  auto client = Polling(helper);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->Status(), 1);
  std::vector<std::unique_ptr<RawConnection>> root;
  for (int i = 0; i < 6; ++i) {
    root.push_back(std::make_unique<RawConnection>(helper.Socket()));
    EXPECT_TRUE(root.back()->Authenticate()) << "root's connection " << i;
  }
}

// Two clients polling and a peer of another user holding eight Polls it
// never reads: every authenticated connection gets every event, in order,
// from its authentication on.
TEST_F(DevHelperBounds, EveryAuthenticatedConnectionGetsEveryEventInOrder) {
  DevHelper helper({});
  PeerAs thief(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    if (!c.Authenticate()) Report(report, "not authenticated");
    for (int id = 101; id <= 108; ++id) {
      c.Send(fmt::format(
          R"({{"method":"VPNServiceProxy.Poll","params":[{{"timeout":60000}}],"id":{}}})"
          "\n",
          id));
    }
    Report(report, "holding");
    Hold();
  });
  ASSERT_EQ(thief.Next(), "holding");
  ASSERT_TRUE(helper.WaitOutput("request 108: VPNServiceProxy.Poll")) << helper.Output();

  auto a = Polling(helper);
  auto b = Polling(helper);
  ASSERT_TRUE(a && b);
  std::vector<VPNStatus> want;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a->ConnectProfile(&profile_));
    ASSERT_EQ(NextEvents(*a->EventChan(), 2),
              (std::vector{VPNStatus::Connecting, VPNStatus::Connected}))
        << "round " << i;
    a->Disconnect(false);
    ASSERT_EQ(NextEvents(*a->EventChan(), 1), std::vector{VPNStatus::Disconnected});
    want.insert(want.end(), {VPNStatus::Connecting, VPNStatus::Connected, VPNStatus::Disconnected});
  }
  EXPECT_EQ(NextEvents(*b->EventChan(), 15), want);

  // A client that authenticates now gets what happens from now on only.
  auto late = Polling(helper);
  ASSERT_TRUE(late);
  ASSERT_TRUE(late->ConnectProfile(&profile_));
  EXPECT_EQ(NextEvents(*late->EventChan(), 2),
            (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_EQ(NextEvents(*b->EventChan(), 2),
            (std::vector{VPNStatus::Connecting, VPNStatus::Connected}));
  EXPECT_FALSE(NextEvent(*late->EventChan(), 200ms)) << "an event from before its authentication";
}

// A peer of another user pipelining Connect and Disconnect gets ten at once
// and two a second after, the rest refused without a change; a client
// polling beside it gets every event that did happen, and no more.
TEST_F(DevHelperBounds, ConnectAndDisconnectOfOneConnectionAreRateBound) {
  DevHelper helper({});
  auto bystander = Polling(helper);
  ASSERT_TRUE(bystander);
  constexpr int kPairs = 100;
  PeerAs flooder(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    if (!c.Authenticate()) Report(report, "not authenticated");
    const auto start = Clock::now();
    std::string requests;
    for (int i = 0; i < kPairs; ++i)
      requests += ConnectRequest(2 * i) + DisconnectRequest(2 * i + 1);
    c.Send(requests);
    int served = 0;
    int refused = 0;
    for (int i = 0; i < 2 * kPairs; ++i) {
      auto line = c.ReadLine(10s);
      if (!line) break;
      const auto reply = json::parse(*line);
      if (reply["error"] == "too many connect and disconnect requests") {
        ++refused;
      } else if (reply["result"].is_object()) {
        ++served;
      }
    }
    Report(report, fmt::format("{} {} {}", served, refused, MillisecondsSince(start)));
  });
  auto counts = flooder.Next();
  ASSERT_TRUE(counts) << helper.Output();
  int served = 0, refused = 0;
  long ms = 0;
  ASSERT_EQ(std::sscanf(counts->c_str(), "%d %d %ld", &served, &refused, &ms), 3) << *counts;
  EXPECT_EQ(served + refused, 2 * kPairs);
  EXPECT_GE(served, 10);
  EXPECT_LE(served, 10 + 2 * (ms / 1000 + 1)) << "in " << ms << " ms";
  // Nor do its requests flood the log: twenty records, then ten a second;
  // the rest are counted when the connection goes.
  EXPECT_TRUE(helper.WaitOutput("requests of a management connection not logged: too many"))
      << helper.Output();
  EXPECT_LE(Occurrences(helper.Output(), ": VPNServiceProxy.Connect\""),
            static_cast<std::size_t>(20 + 10 * (ms / 1000 + 1)));

  // The bystander's own forced Disconnect ends the sequence: every tunnel
  // event before it reached the bystander.
  bystander->Disconnect(true);
  std::vector<VPNStatus> seen;
  for (auto e = NextEvent(*bystander->EventChan()); e; e = NextEvent(*bystander->EventChan())) {
    seen.push_back(*e);
    if (*e == VPNStatus::Shutdown) break;
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), VPNStatus::Shutdown);
  // The helper's records reach us on their own time.
  ASSERT_TRUE(helper.WaitOutput("tunnel event: VPNStatusEvent[Status=Shutdown "));
  EXPECT_EQ(seen.size(), Occurrences(helper.Output(), "tunnel event: "));
  EXPECT_LE(seen.size(), static_cast<std::size_t>(2 * served + 1));
}

// A connection that lets its events pile up past 256 is closed; the one
// polling beside it gets every event, at most 64 to a reply, and goes on.
TEST_F(DevHelperBounds, WaitingEventsAndRepliesAreBounded) {
  DevHelper helper({"--burst", "200"});
  PeerAs idle(kNobody, [&](int report) {
    RawConnection c(helper.Socket());
    Report(report, c.Authenticate() ? "authenticated" : "not authenticated");
    Report(report, c.ClosedByPeer(30s) ? "closed" : "open");
  });
  ASSERT_EQ(idle.Next(), "authenticated");

  RawConnection poller(helper.Socket());
  ASSERT_TRUE(poller.Authenticate());
  int id = 1;
  // Polls until `n` events came; every reply within the bounds.
  const auto take = [&](std::size_t n) {
    std::vector<VPNStatus> events;
    while (events.size() < n) {
      auto got = PollOnce(poller, ++id);
      if (!got) {
        ADD_FAILURE() << "no Poll reply after " << events.size() << " events";
        break;
      }
      EXPECT_LE(got->size(), 64u);
      for (const auto& e : *got) events.push_back(e["status"].get<VPNStatus>());
    }
    return events;
  };
  std::vector<VPNStatus> burst = {VPNStatus::Connecting};
  burst.insert(burst.end(), 198, VPNStatus::Reasserting);
  burst.push_back(VPNStatus::Connected);

  ASSERT_TRUE(poller.Send(ConnectRequest(++id)));
  ASSERT_TRUE(poller.ReadLine());
  EXPECT_EQ(take(200), burst);
  EXPECT_EQ(idle.Next(1s), std::nullopt) << "200 waiting events are within the bound";

  ASSERT_TRUE(poller.Send(DisconnectRequest(++id)));
  ASSERT_TRUE(poller.ReadLine());
  EXPECT_EQ(take(1), std::vector{VPNStatus::Disconnected});
  ASSERT_TRUE(poller.Send(ConnectRequest(++id)));
  ASSERT_TRUE(poller.ReadLine());
  EXPECT_EQ(idle.Next(), "closed");
  EXPECT_TRUE(helper.WaitOutput(
      "msg=\"closing a management connection that leaves more than 256 events unread\""));
  EXPECT_EQ(take(200), burst);
  EXPECT_FALSE(poller.ClosedByPeer(100ms));
}

// The socket file is made with its mode by bind, never changed through its
// path: with the socket in a directory every user can write, a peer
// swapping a link in at the path the moment the socket appears cannot turn
// the helper's mode change on a root file.
TEST_F(DevHelperBounds, SocketModeIsSetWithoutFollowingLinks) {
  {
    DevHelper helper({});
    struct stat st {};
    ASSERT_EQ(::lstat(helper.Socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(st.st_uid, 0u);
    PeerAs peer(kNobody, [&](int report) {
      RawConnection c(helper.Socket());
      Report(report, c.Authenticate() ? "in" : "out");
    });
    EXPECT_EQ(peer.Next(), "in");
  }

  const testing::ScratchDir scratch;
  const std::string shared = scratch.PathOf("shared");
  const std::string secret = scratch.Write("secret", "root only\n");
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  const std::string path = shared + "/mgmt.sock";
  PeerAs swapper(kNobody, [&](int report) {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, shared.c_str(), IN_CREATE);
    // The link is made beforehand, so that one rename is all that follows
    // the socket's appearance.
    const std::string link = shared + "/link";
    ::symlink(secret.c_str(), link.c_str());
    Report(report, "watching");
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // The socket, not the link this loop makes.
        if (e->len == 0 || std::string_view(e->name) != "mgmt.sock") continue;
        ::rename(link.c_str(), path.c_str());
        ::symlink(secret.c_str(), link.c_str());
      }
    }
  });
  ASSERT_EQ(swapper.Next(), "watching");
  for (int i = 0; i < 100; ++i) {
    DevHelper helper({"--socket", path});
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0600u) << "start " << i << " changed the mode of a root file";
  }
}

// The request record is made anew, never through a link, and never one
// that another user made: those would get the password and the profiles,
// or root's writing where the peer wants it.
TEST_F(DevHelperBounds, RequestRecordIsMadeAnew) {
  const testing::ScratchDir scratch;
  const std::string shared = scratch.PathOf("shared");
  const std::string root_only = scratch.PathOf("root-only");
  const std::string secret = scratch.Write("secret", "root only\n");
  ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(root_only.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::function<void()> plant;  // run as the other user
    const char* target;           // what must stay as it was, beside the planted path
  };
  const std::string record = shared + "/requests";
  const Case cases[] = {
      {"a link into a directory only root can write",
       [&] { ::symlink((root_only + "/planted").c_str(), record.c_str()); }, "planted"},
      {"a link to a root file", [&] { ::symlink(secret.c_str(), record.c_str()); }, "secret"},
      {"a file another user made",
       [&] { ::close(::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666)); }, "file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      PeerAs planter(kNobody, [&](int report) {
        c.plant();
        Report(report, "planted");
      });
      ASSERT_EQ(planter.Next(), "planted");
    }
    DevHelper helper({"--record", record});
    ASSERT_EQ(helper.Output().find("serving "), std::string::npos)
        << "started with a record it did not make";
    const int status = helper.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << helper.Output();
    EXPECT_NE(helper.Output().find("cannot make the request record " + record +
                                   ": File exists (it must not exist yet)"),
              std::string::npos)
        << helper.Output();
    struct stat st {};
    EXPECT_NE(::lstat((root_only + "/planted").c_str(), &st), 0) << "a file appeared";
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 10);
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    if (std::string_view(c.target) == "file") {
      EXPECT_EQ(st.st_size, 0) << "the record was written";
    }
    ::unlink(record.c_str());
  }

  // A fresh path: made root's own, readable by root only.
  {
    DevHelper helper({"--record", record});
    RawConnection c(helper.Socket());
    ASSERT_TRUE(c.Authenticate());
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_GT(st.st_size, 0);
  }
}

// Out of descriptors, the acceptor waits and goes on: a client that
// connected meanwhile is served once another goes, its descriptor reaped.
TEST_F(DevHelperBounds, AcceptorGoesOnAfterRunningOutOfDescriptors) {
  DevHelper helper({});
  std::set<int> open;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(helper.Pid()) + "/fd")) {
    open.insert(std::stoi(entry.path().filename().string()));
  }
  // A limit that leaves the helper two more descriptors: new ones take the
  // lowest numbers free, below the limit.
  constexpr int kFree = 2;
  int limit = 0;
  for (int holes = 0; holes < kFree; ++limit) holes += open.contains(limit) ? 0 : 1;
  const rlimit low{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
  ASSERT_EQ(::prlimit(helper.Pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);

  std::vector<std::unique_ptr<RawConnection>> served;
  for (int i = 0; i < kFree; ++i) {
    served.push_back(std::make_unique<RawConnection>(helper.Socket()));
    ASSERT_TRUE(served.back()->Authenticate()) << i;
  }
  RawConnection waiting(helper.Socket());
  ASSERT_TRUE(waiting.Send(R"({"method":"VPNAuth.Auth","params":[{"password":"pw"}],"id":7})"
                           "\n"));
  EXPECT_EQ(waiting.ReadLine(500ms), std::nullopt) << "served beyond the descriptor limit";
  EXPECT_TRUE(helper.WaitOutput("accept: Too many open files; trying again")) << helper.Output();

  served.clear();
  auto reply = waiting.ReadLine(10s);
  ASSERT_TRUE(reply) << helper.Output();
  EXPECT_EQ(json::parse(*reply), json::parse(R"({"id":7,"result":{"success":true},"error":null})"));
  EXPECT_TRUE(helper.WaitOutput("management socket: accepting again"));
}

}  // namespace
}  // namespace qirna::rpc
