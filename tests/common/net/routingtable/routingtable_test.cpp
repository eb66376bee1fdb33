// The routing table against the kernel: routes added and removed with the
// real ip program inside private network namespaces with tun devices (root
// only), checked in the kernel's table, with the log records written. A few
// cases need no kernel (refused netmasks, a program that cannot start) or
// an outcome the real program never shows (death by a signal).
#include "common/net/routingtable/routingtable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/process/process.h"
#include "tests/support/netns.h"
#include "tests/support/testing/log_capture.h"
#include "tests/support/testing/scratch_dir.h"

namespace qirna::routingtable {
namespace {

using qirna::testing::InPrivateNetns;
using qirna::testing::Ip;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// The IPv4 routes of the kernel's main table in the calling thread's
// namespace, each as "DEST[ via GATEWAY] dev DEVICE" (a host route's DEST
// has no "/32", as ip prints it).
std::vector<std::string> KernelRoutes() {
  auto run = process::CombinedOutput(qirna::testing::IpTool(),
                                     {"-4", "-o", "route", "show", "table", "main"});
  EXPECT_TRUE(run.status) << run.output;
  std::vector<std::string> routes;
  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
    if (w.empty()) continue;
    std::string route = w[0];
    for (std::size_t i = 1; i + 1 < w.size(); ++i) {
      if (w[i] == "via" || w[i] == "dev") route += " " + w[i] + " " + w[i + 1];
    }
    routes.push_back(route);
  }
  return routes;
}

class RoutingTableTest : public ::testing::Test {
 protected:
  // Everything logged since the last call.
  std::string TakeLog() {
    std::string out = log_.Text().substr(read_);
    read_ += out.size();
    return out;
  }

  // How a record with this level and message appears in the plain form,
  // with the space that ends it.
  static std::string Record(const std::string& level, const std::string& message) {
    return qirna::testing::Record(level, message) + " ";
  }

  static std::shared_ptr<RouteEntry> Entry(std::string destination, std::string netmask,
                                           std::string gateway = "10.8.0.1",
                                           std::string interface = "qtun0") {
    return std::make_shared<RouteEntry>(RouteEntry{std::move(destination), std::move(netmask),
                                                   std::move(gateway), std::move(interface)});
  }

  // Runs `body` in a new network namespace holding the tun devices qtun0
  // (10.8.0.2/24) and qtun1 (10.7.0.2/24), both up; no default route.
  void WithTunDevices(const std::function<void()>& body) {
    InPrivateNetns([&] {
      for (const std::vector<std::string>& args : {
               std::vector<std::string>{"tuntap", "add", "dev", "qtun0", "mode", "tun"},
               {"addr", "add", "10.8.0.2/24", "dev", "qtun0"},
               {"link", "set", "qtun0", "up"},
               {"tuntap", "add", "dev", "qtun1", "mode", "tun"},
               {"addr", "add", "10.7.0.2/24", "dev", "qtun1"},
               {"link", "set", "qtun1", "up"},
           }) {
        Ip(args);
        if (::testing::Test::HasFatalFailure()) return;
      }
      TakeLog();
      body();
    });
  }

  const qirna::testing::ScratchDir scratch_;
  const std::string dir_ = scratch_.Path();
  qirna::testing::LogCapture log_;
  std::size_t read_ = 0;
};

TEST_F(RoutingTableTest, RoutesReachTheKernelAndRemoveAllTakesThemAway) {
  QIRNA_REQUIRE_ROOT();
  WithTunDevices([&] {
    RoutingTable table;  // the real program at its fixed place
    const auto network = Entry("10.9.0.0", "255.255.0.0", "10.8.0.77", "qtun0");
    // A host route goes by its gateway alone: the interface is not used.
    const auto host = Entry("10.20.30.40", "255.255.255.255", "10.8.0.1", "no-such-link");
    ASSERT_TRUE(table.Add(Entry("0.0.0.0", "0.0.0.0", "10.8.0.1", "qtun0")));
    ASSERT_TRUE(table.Add(network));
    ASSERT_TRUE(table.Add(host));

    const auto routes = KernelRoutes();
    for (const char* route : {"0.0.0.0/1 dev qtun0", "128.0.0.0/1 dev qtun0",
                              "10.9.0.0/16 dev qtun0", "10.20.30.40 via 10.8.0.1 dev qtun0"}) {
      EXPECT_THAT(routes, Contains(route));
    }
    // The system's own default route is never asked for.
    EXPECT_THAT(routes, Not(Contains(StartsWith("default"))));

    std::string log = TakeLog();
    for (const char* message : {
             "overriding default route with 0.0.0.0/1 and 128.0.0.0/1",
             "adding route: route add 0.0.0.0/1 dev qtun0",
             "adding route: route add 128.0.0.0/1 dev qtun0",
             "adding route: route add 10.9.0.0/16 dev qtun0",
             "adding route: route add 10.20.30.40/32 via 10.8.0.1",
             "route: ",  // ip says nothing on success
         }) {
      EXPECT_THAT(log, HasSubstr(Record("info", message)));
    }
    EXPECT_THAT(log, Not(HasSubstr("level=error")));

    // The halves are the table's own copies; the other two are the
    // caller's very records.
    ASSERT_EQ(table.Entries().size(), 4u);
    EXPECT_EQ(table.Entries().at("10.9.0.0"), network);
    EXPECT_EQ(table.Entries().at("10.20.30.40"), host);
    for (const char* half : {"0.0.0.0", "128.0.0.0"}) {
      const auto& kept = *table.Entries().at(half);
      EXPECT_EQ(kept.Netmask, "128.0.0.0");
      EXPECT_EQ(kept.Gateway, "10.8.0.1");
      EXPECT_EQ(kept.Interface, "qtun0");
    }
    EXPECT_EQ(table.String(),
              "[RoutingTable entries=0.0.0.0/128.0.0.0,10.20.30.40/255.255.255.255,10.9.0.0/"
              "255.255.0.0,128.0.0.0/128.0.0.0]");

    ASSERT_TRUE(table.RemoveAll());
    EXPECT_THAT(table.Entries(), IsEmpty());
    // Only the tun devices' own prefixes are left.
    EXPECT_THAT(KernelRoutes(), ElementsAre("10.7.0.0/24 dev qtun1", "10.8.0.0/24 dev qtun0"));
    log = TakeLog();
    for (const char* message : {
             "removing routes: [RoutingTable entries=0.0.0.0/128.0.0.0,10.20.30.40/"
             "255.255.255.255,10.9.0.0/255.255.0.0,128.0.0.0/128.0.0.0]",
             "removing route: route del 0.0.0.0/1 dev qtun0",
             "removing route: route del 128.0.0.0/1 dev qtun0",
             "removing route: route del 10.9.0.0/16 dev qtun0",
             "removing route: route del 10.20.30.40/32 via 10.8.0.1",
         }) {
      EXPECT_THAT(log, HasSubstr(Record("info", message)));
    }
    EXPECT_THAT(log, Not(HasSubstr("level=warning")));
  });
}

TEST_F(RoutingTableTest, FailedAddCarriesWhatTheProgramSaid) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::shared_ptr<RouteEntry> entry;
    const char* said;  // part of ip's message
  };
  const Case cases[] = {
      {"interface that does not exist", Entry("10.9.0.0", "255.255.0.0", "", "nosuch0"),
       "Cannot find device \"nosuch0\""},
      {"route already there", Entry("10.8.0.0", "255.255.255.0"), "File exists"},
      {"destination that is not an address", Entry("gateway.local", "255.255.0.0"),
       "gateway.local/16"},
      // Unlike BSD route, the kernel does not reduce it to 10.0.0.0/8.
      {"destination with bits past the prefix", Entry("10.1.2.3", "255.0.0.0"), "Invalid prefix"},
      {"host route through a gateway on no link",
       Entry("10.21.0.1", "255.255.255.255", "10.99.0.1"), "invalid gateway"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithTunDevices([&] {
      const auto before = KernelRoutes();
      RoutingTable table;
      const auto added = table.Add(c.entry);
      ASSERT_FALSE(added);
      EXPECT_THAT(added.error().Message(), StartsWith("exit status "));
      EXPECT_THAT(added.error().Message(), HasSubstr(c.said));
      EXPECT_THAT(TakeLog(), HasSubstr(Record("error", "route error: " + added.error().Message())));
      EXPECT_THAT(table.Entries(), IsEmpty());
      EXPECT_EQ(KernelRoutes(), before);
    });
  }
}

// Texts reach ip whole or not at all: cut at the NUL, the first would add
// the host route 10.9.0.0 instead of a /16, the second a route through
// qtun1, and the removal would delete the route through qtun1.
TEST_F(RoutingTableTest, TextsHoldingANulAreRefusedAndTheKernelTableIsUnchanged) {
  QIRNA_REQUIRE_ROOT();
  using namespace std::string_literals;
  const std::string ip = "fork/exec " + std::string(kRouteProgram) + ": ";
  struct Case {
    const char* name;
    bool add;  // else a removal
    std::shared_ptr<RouteEntry> entry;
    std::string error;
  };
  const Case cases[] = {
      {"destination", true, Entry("10.9.0.0\0junk"s, "255.255.0.0"),
       ip + "argument 3 \"10.9.0.0\\x00junk/16\" holds a NUL byte"},
      {"interface", true, Entry("10.9.0.0", "255.255.0.0", "", "qtun1\0qtun0"s),
       ip + "argument 5 \"qtun1\\x00qtun0\" holds a NUL byte"},
      {"host route's gateway", true, Entry("10.20.30.40", "255.255.255.255", "10.7.0.1\0.8.0.1"s),
       ip + "argument 5 \"10.7.0.1\\x00.8.0.1\" holds a NUL byte"},
      {"removal's interface", false, Entry("10.9.0.0", "255.255.0.0", "", "qtun1\0qtun0"s),
       ip + "argument 5 \"qtun1\\x00qtun0\" holds a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WithTunDevices([&] {
      Ip({"route", "add", "10.9.0.0/16", "dev", "qtun1"});
      const auto before = KernelRoutes();
      RoutingTable table;
      const auto result = c.add ? table.Add(c.entry) : table.Remove(*c.entry);
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().Message(), c.error);
      EXPECT_THAT(TakeLog(), HasSubstr(Record("error", "route error: " + c.error)));
      EXPECT_THAT(table.Entries(), IsEmpty());
      EXPECT_EQ(KernelRoutes(), before);
    });
  }
}

TEST_F(RoutingTableTest, FailedHalfOfDefaultRoute) {
  QIRNA_REQUIRE_ROOT();
  struct Case {
    const char* taken;  // already in the kernel's table, so its add fails
    std::vector<std::string> kept;
    std::vector<std::string> added;  // by the table, in the kernel afterwards
  };
  for (const Case& c :
       {Case{"0.0.0.0/1", {}, {}}, Case{"128.0.0.0/1", {"0.0.0.0"}, {"0.0.0.0/1 dev qtun0"}}}) {
    SCOPED_TRACE(c.taken);
    WithTunDevices([&] {
      Ip({"route", "add", c.taken, "dev", "qtun1"});
      RoutingTable table;
      const auto added = table.Add(Entry("0.0.0.0", "0.0.0.0"));
      ASSERT_FALSE(added);
      EXPECT_THAT(added.error().Message(), HasSubstr("File exists"));
      std::vector<std::string> kept;
      for (const auto& [destination, entry] : table.Entries()) kept.push_back(destination);
      EXPECT_EQ(kept, c.kept);
      // A failed first half leaves the second unattempted.
      std::vector<std::string> ours;
      for (const auto& route : KernelRoutes()) {
        if (route.find("/1 dev qtun0") != std::string::npos) ours.push_back(route);
      }
      EXPECT_EQ(ours, c.added);
      const bool triedSecond = TakeLog().find("route add 128.0.0.0/1") != std::string::npos;
      EXPECT_EQ(triedSecond, !c.kept.empty());
    });
  }
}

TEST_F(RoutingTableTest, RemoveAllGoesOnPastFailures) {
  QIRNA_REQUIRE_ROOT();
  WithTunDevices([&] {
    RoutingTable table;
    ASSERT_TRUE(table.Add(Entry("10.1.0.0", "255.255.0.0", "", "qtun0")));
    ASSERT_TRUE(table.Add(Entry("10.2.0.0", "255.255.0.0", "", "qtun0")));
    ASSERT_TRUE(table.Add(Entry("10.3.0.0", "255.255.0.0", "", "qtun1")));
    // Behind the table's back: the first route goes, and with its link the
    // third.
    Ip({"route", "del", "10.1.0.0/16", "dev", "qtun0"});
    Ip({"link", "del", "qtun1"});
    TakeLog();

    const auto removed = table.RemoveAll();
    ASSERT_FALSE(removed);
    // The last failure in walk order.
    EXPECT_THAT(removed.error().Message(), StartsWith("exit status "));
    EXPECT_THAT(removed.error().Message(), HasSubstr("Cannot find device \"qtun1\""));
    // Every entry was tried; the failed ones stay kept.
    std::vector<std::string> kept;
    for (const auto& [destination, entry] : table.Entries()) kept.push_back(destination);
    EXPECT_THAT(kept, ElementsAre("10.1.0.0", "10.3.0.0"));
    EXPECT_THAT(KernelRoutes(), ElementsAre("10.8.0.0/24 dev qtun0"));

    const std::string log = TakeLog();
    EXPECT_THAT(log, HasSubstr("level=warning msg=\"error removing added route 10.1.0.0: exit "
                               "status 2: RTNETLINK answers: No such process\""));
    EXPECT_THAT(log, HasSubstr(Record("warning", "error removing added route 10.3.0.0: " +
                                                     removed.error().Message())));
    // One warning for each failure.
    std::size_t warnings = 0;
    for (auto at = log.find("level=warning"); at != std::string::npos;
         at = log.find("level=warning", at + 1)) {
      ++warnings;
    }
    EXPECT_EQ(warnings, 2u);
  });
}

TEST_F(RoutingTableTest, KeptEntriesFollowTheDestinationAlone) {
  QIRNA_REQUIRE_ROOT();
  WithTunDevices([&] {
    RoutingTable table;
    // The same destination twice: both reach the kernel, the table keeps
    // the later, and RemoveAll deletes only that one.
    const auto first = Entry("10.1.0.0", "255.255.0.0");
    const auto second = Entry("10.1.0.0", "255.255.255.0");
    ASSERT_TRUE(table.Add(first));
    ASSERT_TRUE(table.Add(second));
    ASSERT_EQ(table.Entries().size(), 1u);
    EXPECT_EQ(table.Entries().at("10.1.0.0"), second);
    ASSERT_TRUE(table.RemoveAll());
    EXPECT_THAT(KernelRoutes(), Contains("10.1.0.0/16 dev qtun0"));
    EXPECT_THAT(KernelRoutes(), Not(Contains("10.1.0.0/24 dev qtun0")));

    // Removing an entry the table does not keep still deletes the route.
    ASSERT_TRUE(table.Add(Entry("10.2.0.0", "255.255.0.0")));
    ASSERT_TRUE(table.Remove(*first));
    EXPECT_THAT(KernelRoutes(), Not(Contains("10.1.0.0/16 dev qtun0")));
    EXPECT_EQ(table.Entries().size(), 1u);
    // A failed removal leaves the table as it was.
    const auto removed = table.Remove(*first);
    ASSERT_FALSE(removed);
    EXPECT_THAT(removed.error().Message(), HasSubstr("No such process"));
    EXPECT_EQ(table.Entries().count("10.2.0.0"), 1u);
  });
}

TEST_F(RoutingTableTest, RemovingTheDefaultRouteIsNotSplit) {
  QIRNA_REQUIRE_ROOT();
  WithTunDevices([&] {
    Ip({"route", "add", "default", "dev", "qtun0"});
    RoutingTable table;
    ASSERT_TRUE(table.Add(Entry("0.0.0.0", "0.0.0.0")));
    TakeLog();
    // Deletes the system's default route itself, and forgets the slot that
    // held the first half, whose route stays.
    ASSERT_TRUE(table.Remove(*Entry("0.0.0.0", "0.0.0.0")));
    EXPECT_THAT(TakeLog(),
                HasSubstr(Record("info", "removing route: route del 0.0.0.0/0 dev qtun0")));
    const auto routes = KernelRoutes();
    EXPECT_THAT(routes, Not(Contains(StartsWith("default"))));
    EXPECT_THAT(routes, Contains("0.0.0.0/1 dev qtun0"));
    EXPECT_THAT(routes, Contains("128.0.0.0/1 dev qtun0"));
    ASSERT_EQ(table.Entries().size(), 1u);
    EXPECT_EQ(table.Entries().begin()->first, "128.0.0.0");
  });
}

// Nothing runs for these: a program path that does not exist would give a
// start error if it did.
TEST_F(RoutingTableTest, NetmaskWithoutAPrefixLengthIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* netmask;
    const char* why;
  };
  const Case cases[] = {
      {"255.0.255.0", "ones after a zero"},
      {"0.255.255.255", "zeros first"},
      {"255.255.255.255 ", "the host mask with a stray blank"},
      {"0", "not dotted-decimal"},
      {"", "empty"},
      {"ffff::", "IPv6"},
  };
  RoutingTable table(dir_ + "/no-such-ip");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string want =
        std::string("netmask \"") + c.netmask + "\" is not a contiguous prefix";
    const auto added = table.Add(Entry("10.1.0.0", c.netmask));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), want);
    const auto removed = table.Remove(*Entry("10.1.0.0", c.netmask));
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), want);
    const std::string log = TakeLog();
    EXPECT_THAT(log, HasSubstr(Record("error", "route error: " + want)));
    EXPECT_THAT(log, Not(HasSubstr("adding route")));
    EXPECT_THAT(log, Not(HasSubstr("removing route")));
    EXPECT_THAT(table.Entries(), IsEmpty());
  }

  // A default route written with netmask "0" is not split either.
  ASSERT_FALSE(table.Add(Entry("0.0.0.0", "0")));
  EXPECT_THAT(TakeLog(), Not(HasSubstr("overriding")));

  // A netmask IPv4-mapped in IPv6 text has its prefix, as CIDR() reads it.
  const auto mapped = table.Add(Entry("10.1.0.0", "::ffff:255.255.0.0"));
  ASSERT_FALSE(mapped);
  EXPECT_THAT(mapped.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_THAT(TakeLog(),
              HasSubstr(Record("info", "adding route: route add 10.1.0.0/16 dev qtun0")));
}

TEST_F(RoutingTableTest, ProgramThatCannotStartOrDiesOfASignal) {
  // A program that writes to both streams, then ends as told.
  const auto script = [&](const std::string& name, const std::string& end) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\necho out: $1\necho err: $2 >&2\n" << end << "\n";
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  };
  struct Case {
    const char* name;
    std::string program;
    bool ok;
    std::string want;  // the error, or the output record
  };
  const Case cases[] = {
      {"success", script("ok", "exit 0"), true, "route: out: route\nerr: add\n"},
      {"signal", script("killed", "kill -9 $$"), false, "signal: killed: out: route\nerr: add"},
      {"missing", dir_ + "/missing", false,
       "fork/exec " + dir_ + "/missing: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoutingTable table(c.program);
    const auto added = table.Add(Entry("10.1.0.0", "255.255.0.0"));
    const std::string log = TakeLog();
    EXPECT_THAT(log, HasSubstr(Record("info", "adding route: route add 10.1.0.0/16 dev qtun0")));
    if (c.ok) {
      ASSERT_TRUE(added);
      EXPECT_THAT(log, HasSubstr(Record("info", c.want)));
      EXPECT_EQ(table.Entries().size(), 1u);
    } else {
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().Message(), c.want);
      EXPECT_THAT(log, HasSubstr(Record("error", "route error: " + c.want)));
      EXPECT_THAT(table.Entries(), IsEmpty());
    }
  }
}

TEST_F(RoutingTableTest, RemoveAllOnEmptyTableDoesNothing) {
  RoutingTable table(dir_ + "/no-such-ip");
  EXPECT_TRUE(table.RemoveAll());
  EXPECT_EQ(TakeLog(), "");
  EXPECT_EQ(table.String(), "[RoutingTable entries=]");
}

TEST_F(RoutingTableTest, RecordsCarryTheirSourceFilePrefix) {
  // The terminal form shows the "prefix" field: the table's records come
  // from routingtable, the command records from routingtable_linux.
  qirna::testing::LogCapture terminal(/*terminal=*/true);
  RoutingTable table(dir_ + "/no-such-ip");
  ASSERT_FALSE(table.Add(Entry("0.0.0.0", "0.0.0.0")));
  const std::string log = terminal.Text();
  EXPECT_THAT(log, HasSubstr("\x1b[36mroutingtable:\x1b[0m overriding default route"));
  EXPECT_THAT(log, HasSubstr("\x1b[36mroutingtable_linux:\x1b[0m adding route: route add"));
}

TEST(RouteEntry, CIDR) {
  struct Case {
    const char* destination;
    const char* netmask;
    const char* cidr;
  };
  const Case cases[] = {
      {"0.0.0.0", "128.0.0.0", "0.0.0.0/1"},
      {"10.1.2.3", "255.0.0.0", "10.1.2.3/8"},  // not reduced to the network
      {"10.1.2.3", "255.0.255.0", "10.1.2.3/ff00ff00"},
      {"10.1.2.3", "255.255.255.255", "10.1.2.3/32"},
      {"10.1.2.3", "0.0.0.0", "10.1.2.3/0"},
      {"10.1.2.3", "0.255.255.255", "10.1.2.3/00ffffff"},
      {"::ffff:10.1.2.3", "255.255.255.0", "10.1.2.3/24"},
      {"10.1.2.3", "::ffff:255.255.0.0", "10.1.2.3/16"},
      {"fe80::1", "255.0.0.0", "<nil>"},
      {"10.1.2.3", "ffff::", "<nil>"},
      {"10.1.2.3", "0", "<nil>"},
      {"gateway.local", "255.0.0.0", "<nil>"},
      {"", "", "<nil>"},
  };
  for (const Case& c : cases) {
    RouteEntry entry{c.destination, c.netmask, "", ""};
    EXPECT_EQ(entry.CIDR(), c.cidr) << c.destination << " " << c.netmask;
  }
}

TEST(RouteEntry, String) {
  RouteEntry entry{"10.0.0.0", "255.0.0.0", "", "utun2"};
  EXPECT_EQ(entry.String(),
            "[RouteEntry Destination=10.0.0.0 Netmask=255.0.0.0 Gateway= Interface=utun2]");
}

}  // namespace
}  // namespace qirna::routingtable
