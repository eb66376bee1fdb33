// The network-change monitor: notifications for changes of a resolver file
// the test controls, and the routing-message filter of the route wait.
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/vpnctk/platform/native.h"
#include "client/vpnctk/platform/netmon.h"
#include "stand-ins/notify/center.h"
#include "stand-ins/notify/runloop.h"
#include "tests/support/netns.h"
#include "tests/support/testing/output_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::platform {
namespace {

using namespace std::chrono_literals;

class NetworkChangeMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ + "/resolv.conf";
    Write(path_, "nameserver 10.0.0.1\n");
    detail::SetResolvConfPathForTesting(path_);
    auto& center = notify::LocalCenter();
    token_ = center.AddObserver(std::string(kNetworkChangeNotification),
                                [this](std::string_view, const void* object) {
                                  ++posts_;
                                  object_ = object;
                                  thread_ = std::this_thread::get_id();
                                });
  }
  void TearDown() override {
    remove_network_change_monitor();
    notify::LocalCenter().RemoveObserver(token_);
    detail::SetResolvConfPathForTesting(std::string(kResolvConfPath));
  }

  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  // Runs this thread's loop until `want` notifications have come (or a
  // generous limit passes), then once more without waiting, so that any
  // further notification already due is counted too.
  int RunUntilPosted(int want) {
    auto loop = notify::RunLoop::Current();
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (posts_ < want && std::chrono::steady_clock::now() < limit) loop->RunOnce(100ms);
    // inotify queues an event within the call that causes it, so a wait of
    // zero sees everything the test has done.
    loop->RunOnce(0ms);
    return posts_;
  }

  const qirna::testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  std::string path_;
  notify::NotificationCenter::Token token_ = 0;
  int posts_ = 0;
  const void* object_ = nullptr;
  std::thread::id thread_;
};

TEST_F(NetworkChangeMonitorTest, PostsOncePerBatchOnTheRegisteringThread) {
  ASSERT_EQ(register_network_change_monitor(), 0);

  // Three changes before the loop runs: rewritten, replaced by a rename (as
  // resolver managers do) and its mode changed. One batch, one notification.
  Write(path_, "nameserver 10.0.0.2\n");
  Write(dir_ + "/resolv.conf.new", "nameserver 10.0.0.3\n");
  std::filesystem::rename(dir_ + "/resolv.conf.new", path_);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);
  EXPECT_EQ(RunUntilPosted(1), 1);
  EXPECT_EQ(object_, &notify::LocalCenter());
  EXPECT_EQ(thread_, std::this_thread::get_id());

  // A later change is a new batch.
  Write(path_, "nameserver 10.0.0.4\n");
  EXPECT_EQ(RunUntilPosted(2), 2);

  // So is the file's removal.
  std::filesystem::remove(path_);
  EXPECT_EQ(RunUntilPosted(3), 3);
}

TEST_F(NetworkChangeMonitorTest, OtherFilesOfTheDirectoryPostNothing) {
  ASSERT_EQ(register_network_change_monitor(), 0);
  Write(dir_ + "/hosts", "127.0.0.1 localhost\n");
  // The watch saw the write (its handler ran) and posted nothing.
  EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 1);
  EXPECT_EQ(posts_, 0);
}

TEST_F(NetworkChangeMonitorTest, NothingAfterRemoval) {
  ASSERT_EQ(register_network_change_monitor(), 0);
  remove_network_change_monitor();
  Write(path_, "nameserver 10.0.0.2\n");
  EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 0);
  EXPECT_EQ(posts_, 0);
  // Removal with no monitor registered does nothing.
  remove_network_change_monitor();
  EXPECT_EQ(posts_, 0);
}

TEST_F(NetworkChangeMonitorTest, SecondRegistrationReplacesTheFirst) {
  ASSERT_EQ(register_network_change_monitor(), 0);
  ASSERT_EQ(register_network_change_monitor(), 0);
  Write(path_, "nameserver 10.0.0.2\n");
  EXPECT_EQ(RunUntilPosted(1), 1);
  remove_network_change_monitor();
  Write(path_, "nameserver 10.0.0.3\n");
  EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 0);
}

TEST_F(NetworkChangeMonitorTest, FollowsASymbolicLinkToItsTarget) {
  std::filesystem::create_directory(dir_ + "/run");
  Write(dir_ + "/run/stub-resolv.conf", "nameserver 127.0.0.53\n");
  std::filesystem::remove(path_);
  std::filesystem::create_symlink("run/stub-resolv.conf", path_);
  ASSERT_EQ(register_network_change_monitor(), 0);
  Write(dir_ + "/run/stub-resolv.conf", "nameserver 10.0.0.9\n");
  EXPECT_EQ(RunUntilPosted(1), 1);
}

TEST_F(NetworkChangeMonitorTest, FailedRegistrationReportsAndLeavesNoMonitor) {
  ASSERT_EQ(register_network_change_monitor(), 0);

  detail::SetResolvConfPathForTesting(dir_ + "/missing/resolv.conf");
  qirna::testing::OutputCapture capture(STDERR_FILENO);
  const int result = register_network_change_monitor();
  const std::string printed = capture.Stop();

  EXPECT_EQ(result, -1);
  EXPECT_EQ(printed, "SCDynamicStoreSetNotificationKeys() failed: No such file or directory");
  // The earlier monitor went with the failed registration.
  Write(path_, "nameserver 10.0.0.2\n");
  EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 0);
  EXPECT_EQ(posts_, 0);
}

// The machine's own resolver path, in a mount namespace of the test's own
// with empty file systems over /etc and /run, so the machine's real
// resolv.conf is never touched.
class ResolverLinkTest : public NetworkChangeMonitorTest {
 protected:
  void SetUp() override {
    NetworkChangeMonitorTest::SetUp();
    detail::SetResolvConfPathForTesting(std::string(kResolvConfPath));
  }

  // Makes `link` name `target`, whether it exists or not.
  static void Link(const std::string& target, const std::string& link) {
    std::filesystem::remove(link);
    std::filesystem::create_symlink(target, link);
  }
  // Re-points `link` at `target` as resolver managers do: a new link
  // renamed over the old one.
  static void Repoint(const std::string& target, const std::string& link) {
    Link(target, link + ".new");
    std::filesystem::rename(link + ".new", link);
  }
};

TEST_F(ResolverLinkTest, WatchesTheNewTargetOnceTheLinkIsRepointed) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    void (*repoint)(const std::string& target, const std::string& link);
  };
  const Case cases[] = {
      {"new link renamed over the old", &Repoint},
      {"old link removed, new one made (ln -sf)", &Link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::InPrivateMounts({"/etc", "/run"}, [&] {
      // As resolvconf leaves it.
      std::filesystem::create_directories("/run/resolvconf");
      Write("/run/resolvconf/resolv.conf", "nameserver 10.0.0.1\n");
      Link("/run/resolvconf/resolv.conf", "/etc/resolv.conf");
      ASSERT_EQ(register_network_change_monitor(), 0);
      Write("/run/resolvconf/resolv.conf", "nameserver 10.0.0.2\n");
      EXPECT_EQ(RunUntilPosted(1), 1);

      // systemd-resolved takes over: the link now names its stub file,
      // relative as it writes it. The change of the link is one change.
      std::filesystem::create_directories("/run/systemd/resolve");
      Write("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.53\n");
      c.repoint("../run/systemd/resolve/stub-resolv.conf", "/etc/resolv.conf");
      EXPECT_EQ(RunUntilPosted(2), 2);

      Write("/run/systemd/resolve/stub-resolv.conf", "nameserver 127.0.0.54\n");
      EXPECT_EQ(RunUntilPosted(3), 3);

      // The old target is nobody's now: its directory is no longer watched.
      Write("/run/resolvconf/resolv.conf", "nameserver 10.0.0.3\n");
      EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 0);
      EXPECT_EQ(posts_, 3);
      remove_network_change_monitor();
    });
    posts_ = 0;
  }
}

TEST_F(ResolverLinkTest, FollowsAChainOfLinks) {
  QIRNA_REQUIRE_ROOT();
  testing::InPrivateMounts({"/etc", "/run"}, [&] {
    for (const char* dir : {"/run/resolvconf", "/run/a", "/run/b"}) {
      std::filesystem::create_directories(dir);
    }
    Write("/run/a/resolv.conf", "nameserver 10.0.0.1\n");
    Write("/run/b/resolv.conf", "nameserver 10.0.0.2\n");
    Link("/run/a/resolv.conf", "/run/resolvconf/resolv.conf");
    Link("/run/resolvconf/resolv.conf", "/etc/resolv.conf");
    ASSERT_EQ(register_network_change_monitor(), 0);
    Write("/run/a/resolv.conf", "nameserver 10.0.0.3\n");
    EXPECT_EQ(RunUntilPosted(1), 1);

    // The link in the middle is re-pointed.
    Repoint("/run/b/resolv.conf", "/run/resolvconf/resolv.conf");
    EXPECT_EQ(RunUntilPosted(2), 2);
    Write("/run/b/resolv.conf", "nameserver 10.0.0.4\n");
    EXPECT_EQ(RunUntilPosted(3), 3);
    Write("/run/a/resolv.conf", "nameserver 10.0.0.5\n");
    EXPECT_EQ(notify::RunLoop::Current()->RunOnce(0ms), 0);
    EXPECT_EQ(posts_, 3);
    remove_network_change_monitor();
  });
}

// One routing message: header, rtmsg, nothing else.
std::vector<char> Message(std::uint16_t type, std::uint16_t flags, unsigned char family,
                          std::uint32_t length = NLMSG_LENGTH(sizeof(rtmsg))) {
  std::vector<char> buf(NLMSG_SPACE(sizeof(rtmsg)), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(buf.data());
  header->nlmsg_len = length;
  header->nlmsg_type = type;
  header->nlmsg_flags = flags;
  reinterpret_cast<rtmsg*>(NLMSG_DATA(header))->rtm_family = family;
  return buf;
}

TEST(RouteMessageFilter, WhatEndsTheWait) {
  auto error = Message(NLMSG_ERROR, 0, AF_INET, NLMSG_LENGTH(sizeof(nlmsgerr)));
  error.resize(NLMSG_SPACE(sizeof(nlmsgerr)));
  struct Case {
    const char* name;
    std::vector<char> data;
    bool ends;
  };
  std::vector<Case> cases = {
      {"deleted route", Message(RTM_DELROUTE, 0, AF_INET), true},
      {"replaced route", Message(RTM_NEWROUTE, NLM_F_REPLACE, AF_INET), true},
      {"added route", Message(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, AF_INET), false},
      {"error report", error, false},
      {"address message", Message(RTM_DELADDR, 0, AF_INET), false},
      {"IPv6 deletion", Message(RTM_DELROUTE, 0, AF_INET6), false},
      {"deletion too short for its body", Message(RTM_DELROUTE, 0, AF_INET, NLMSG_LENGTH(2)),
       false},
      {"cut header", std::vector<char>(8, 0), false},
      {"empty", {}, false},
  };
  // An addition followed by a deletion in one datagram.
  auto both = Message(RTM_NEWROUTE, 0, AF_INET);
  const auto del = Message(RTM_DELROUTE, 0, AF_INET);
  both.insert(both.end(), del.begin(), del.end());
  cases.push_back({"addition then deletion", both, true});

  for (const Case& c : cases) {
    EXPECT_EQ(detail::ReportsRouteChange(c.data.data(), c.data.size()), c.ends) << c.name;
  }
}

// Ends the process with the wait's result, after making sure that no
// descriptor can be made, so that the routing socket fails to open.
[[noreturn]] void WaitWithoutDescriptors() {
  rlimit none{};
  ::setrlimit(RLIMIT_NOFILE, &none);
  std::_Exit(wait_for_route_change());
}

TEST(RouteWaitDeathTest, SocketThatCannotBeOpenedGivesTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(WaitWithoutDescriptors(), ::testing::ExitedWithCode(2), "");
}

}  // namespace
}  // namespace qirna::platform
