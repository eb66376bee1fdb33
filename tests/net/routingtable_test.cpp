// The routing table against a fake route program that records each argument
// vector it gets and fails on request, with the log records it writes.
#include "common/net/routingtable/routingtable.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log/format.h"
#include "common/log/log.h"

namespace qirna::routingtable {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Args = std::vector<std::string>;

// Appends "[arg]" for each argument and a line end to `calls`, writes one
// line to standard output and one to standard error, and then ends as the
// first line of `fail` ("STATUS PATTERN") whose pattern occurs in the
// blank-joined arguments says: exit STATUS, or die by SIGKILL for KILL.
constexpr char kFakeRoute[] = R"(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '[%s]' "$a" >> "$dir/calls"; done
printf '\n' >> "$dir/calls"
echo "out: $1"
echo "err: $1" >&2
if [ -f "$dir/fail" ]; then
  while read -r status pattern; do
    case "$*" in
      *"$pattern"*)
        if [ "$status" = KILL ]; then kill -9 $$; fi
        exit "$status";;
    esac
  done < "$dir/fail"
fi
exit 0
)";

// Each test gets its own temporary directory holding the fake route program, its calls and fail
// files, and an anonymous memory file that receives every log record.
class RoutingTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/net-route-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    program_ = dir_ + "/route";
    std::ofstream(program_) << kFakeRoute;
    ASSERT_EQ(::chmod(program_.c_str(), 0755), 0);
    // The log writer appends at the descriptor's own offset. TakeLog reads with pread at explicit
    // offsets, so reading never moves the offset the writer uses.
    log_fd_ = ::memfd_create("log", MFD_CLOEXEC);
    ASSERT_GE(log_fd_, 0);
    // Both output streams go to the memory file. The false selects the plain "level=... msg=..."
    // form, while true, as used later, selects the terminal form.
    log::detail::SetOutputForTesting(log_fd_, log_fd_, false);
  }
  void TearDown() override {
    // Output is pointed back at standard error before the memory file is closed, so no later
    // record goes to a closed descriptor.
    log::detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
    ::close(log_fd_);
    std::filesystem::remove_all(dir_);
  }

  // Makes the fake program end with `status` ("3", "KILL") for argument
  // lists that contain `pattern`.
  void FailOn(const std::string& status, const std::string& pattern) {
    // Appends, so several failure rules can be active at once. The script acts on the first line
    // whose pattern matches.
    std::ofstream(dir_ + "/fail", std::ios::app) << status << " " << pattern << "\n";
  }

  // Each run's argument vector, in run order.
  std::vector<Args> Calls() {
    std::vector<Args> calls;
    std::ifstream in(dir_ + "/calls");
    std::string line;
    while (std::getline(in, line)) {
      Args args;
      // Each line has the form "[a][b]...": pos sits on a '[', end finds the matching ']', and the
      // text between them becomes one argument. For "[add][-net]", pos 0 gives end 4 and "add",
      // then pos 5 gives end 10 and "-net". An argument that itself contains ']' would be split.
      for (std::size_t pos = 0; pos < line.size();) {
        const auto end = line.find(']', pos);
        args.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
      }
      calls.push_back(args);
    }
    return calls;
  }

  // Everything logged since the last call.
  std::string TakeLog() {
    std::string out;
    char buf[4096];
    ssize_t n;
    // Reads from where the last call stopped (read_) plus what has been read so far, until pread
    // returns 0 at the end of the file. read_ then advances so the next call returns only newer
    // records.
    while ((n = ::pread(log_fd_, buf, sizeof buf, static_cast<off_t>(read_ + out.size()))) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    read_ += out.size();
    return out;
  }

  // How a record with this level and message appears in the plain form.
  static std::string Record(const std::string& level, const std::string& message) {
    // Builds the expected text of one plain record, with the message quoted by the logger's own
    // helper. The trailing blank keeps a message from matching as a prefix of a longer one.
    return "level=" + level + " msg=" + log::detail::QuoteIfNeeded(message) + " ";
  }

  static std::shared_ptr<RouteEntry> Entry(std::string destination, std::string netmask,
                                           std::string gateway = "192.168.1.1",
                                           std::string interface = "tun0") {
    return std::make_shared<RouteEntry>(RouteEntry{std::move(destination), std::move(netmask),
                                                   std::move(gateway), std::move(interface)});
  }

  std::string dir_;
  std::string program_;
  int log_fd_ = -1;
  std::size_t read_ = 0;
};

TEST_F(RoutingTableTest, SplitsDefaultRouteAndRemovesBothHalves) {
  RoutingTable table(program_);
  const auto entry = Entry("0.0.0.0", "0.0.0.0", "10.0.0.1", "utun3");
  ASSERT_TRUE(table.Add(entry));

  EXPECT_THAT(Calls(),
              ElementsAre(Args{"add", "-net", "0.0.0.0", "-interface", "utun3", "128.0.0.0"},
                          Args{"add", "-net", "128.0.0.0", "-interface", "utun3", "128.0.0.0"}));
  const std::string log = TakeLog();
  EXPECT_THAT(log,
              HasSubstr(Record("info", "overriding default route with 0.0.0.0/1 and 128.0.0.0/1")));
  EXPECT_THAT(
      log, HasSubstr(Record("info", "adding route: add -net 0.0.0.0 -interface utun3 128.0.0.0")));
  EXPECT_THAT(log, HasSubstr(Record(
                       "info", "adding route: add -net 128.0.0.0 -interface utun3 128.0.0.0")));

  // The halves are the table's own copies; the given entry is not kept.
  ASSERT_EQ(table.Entries().size(), 2u);
  for (const auto& [destination, kept] : table.Entries()) {
    // Compares pointers: each kept half is a new object, not the caller's shared entry.
    EXPECT_NE(kept, entry);
    EXPECT_EQ(kept->Destination, destination);
    EXPECT_EQ(kept->Netmask, "128.0.0.0");
    EXPECT_EQ(kept->Gateway, "10.0.0.1");
    EXPECT_EQ(kept->Interface, "utun3");
  }
  EXPECT_EQ(table.String(), "[RoutingTable entries=0.0.0.0/128.0.0.0,128.0.0.0/128.0.0.0]");

  ASSERT_TRUE(table.RemoveAll());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], (Args{"delete", "-net", "0.0.0.0", "-interface", "utun3", "128.0.0.0"}));
  EXPECT_EQ(calls[3], (Args{"delete", "-net", "128.0.0.0", "-interface", "utun3", "128.0.0.0"}));
  EXPECT_THAT(table.Entries(), IsEmpty());
  EXPECT_THAT(TakeLog(), HasSubstr(Record("info",
                                          "removing routes: [RoutingTable entries=0.0.0.0/"
                                          "128.0.0.0,128.0.0.0/128.0.0.0]")));
}

TEST_F(RoutingTableTest, FailedHalfOfDefaultRoute) {
  struct Case {
    const char* failing;  // the half whose add fails
    std::size_t runs;
    std::vector<std::string> kept;
  };
  // When the first half fails, only one run happens and nothing is kept. When the second half
  // fails, the first half was already added and stays in the table, and it is not deleted again.
  for (const Case& c :
       {Case{"add -net 0.0.0.0", 1, {}}, Case{"add -net 128.0.0.0", 2, {"0.0.0.0"}}}) {
    SCOPED_TRACE(c.failing);
    // The directory is shared by both cases, so the calls and fail files are cleared before each
    // run.
    std::filesystem::remove(dir_ + "/calls");
    std::filesystem::remove(dir_ + "/fail");
    FailOn("4", c.failing);
    RoutingTable table(program_);
    const auto added = table.Add(Entry("0.0.0.0", "0.0.0.0"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Message(), "exit status 4");
    EXPECT_EQ(Calls().size(), c.runs);
    std::vector<std::string> kept;
    for (const auto& [destination, entry] : table.Entries()) kept.push_back(destination);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST_F(RoutingTableTest, ArgumentListsOfSingleRoutes) {
  struct Case {
    const char* name;
    std::shared_ptr<RouteEntry> entry;
    Args add;
  };
  const Case cases[] = {
      {"host route ignores the interface",
       Entry("10.0.0.1", "255.255.255.255", "192.168.1.1", "en0"),
       {"add", "-host", "10.0.0.1", "192.168.1.1", "255.255.255.255"}},
      {"host netmask with a stray blank is a network route",
       Entry("10.0.0.1", "255.255.255.255 ", "192.168.1.1", "en0"),
       {"add", "-net", "10.0.0.1", "-interface", "en0", "255.255.255.255 "}},
      {"network route ignores the gateway",
       Entry("10.8.0.0", "255.255.0.0", "192.168.1.1", "en0"),
       {"add", "-net", "10.8.0.0", "-interface", "en0", "255.255.0.0"}},
      {"default route with netmask 0 is not split",
       Entry("0.0.0.0", "0", "192.168.1.1", "en0"),
       {"add", "-net", "0.0.0.0", "-interface", "en0", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ + "/calls");
    RoutingTable table(program_);
    ASSERT_TRUE(table.Add(c.entry));
    EXPECT_THAT(Calls(), ElementsAre(c.add));
    // The table keeps the caller's very record.
    ASSERT_EQ(table.Entries().size(), 1u);
    EXPECT_EQ(table.Entries().at(c.entry->Destination), c.entry);

    std::string joined;
    // Joins the arguments with single blanks to match the logged command line.
    for (const auto& a : c.add) joined += (joined.empty() ? "" : " ") + a;
    const std::string log = TakeLog();
    EXPECT_THAT(log, HasSubstr(Record("info", "adding route: " + joined)));
    EXPECT_THAT(log, Not(HasSubstr("overriding")));

    ASSERT_TRUE(table.Remove(*c.entry));
    Args del = c.add;
    del[0] = "delete";
    EXPECT_EQ(Calls().back(), del);
    // substr(3) drops the leading "add", so "delete" plus " -net ..." rebuilds the logged delete
    // command.
    EXPECT_THAT(TakeLog(), HasSubstr(Record("info", "removing route: delete" + joined.substr(3))));
    EXPECT_THAT(table.Entries(), IsEmpty());
  }
}

// Entries are keyed by destination, so the second add replaces the first without deleting it in
// the system. That gives three runs: two adds and one delete that carries the second entry's
// netmask.
TEST_F(RoutingTableTest, SameDestinationTwiceKeepsTheLaterEntry) {
  RoutingTable table(program_);
  const auto first = Entry("10.1.0.0", "255.255.0.0");
  const auto second = Entry("10.1.0.0", "255.255.255.0");
  ASSERT_TRUE(table.Add(first));
  ASSERT_TRUE(table.Add(second));
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(table.Entries().begin()->second, second);

  ASSERT_TRUE(table.RemoveAll());
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (Args{"delete", "-net", "10.1.0.0", "-interface", "tun0", "255.255.255.0"}));
}

TEST_F(RoutingTableTest, RemoveAllGoesOnPastFailures) {
  RoutingTable table(program_);
  for (const char* destination : {"10.1.0.0", "10.2.0.0", "10.3.0.0"}) {
    ASSERT_TRUE(table.Add(Entry(destination, "255.255.0.0")));
  }
  TakeLog();
  FailOn("3", "delete -net 10.2.0.0");

  const auto removed = table.RemoveAll();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "exit status 3");
  EXPECT_EQ(Calls().size(), 6u);  // every entry was tried once
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(table.Entries().begin()->first, "10.2.0.0");

  const std::string log = TakeLog();
  EXPECT_THAT(log,
              HasSubstr(Record("warning", "error removing added route 10.2.0.0: exit status 3")));
  EXPECT_THAT(log, HasSubstr(Record("error", "route error: exit status 3")));
  // One warning for the one failure.
  EXPECT_EQ(log.find("level=warning"), log.rfind("level=warning"));
}

TEST_F(RoutingTableTest, RemoveAllReturnsTheLastFailureInWalkOrder) {
  RoutingTable table(program_);
  for (const char* destination : {"10.1.0.0", "10.2.0.0", "10.3.0.0"}) {
    ASSERT_TRUE(table.Add(Entry(destination, "255.255.0.0")));
  }
  FailOn("5", "delete -net 10.1.0.0");
  FailOn("6", "delete -net 10.3.0.0");
  // The walk follows the table's order, which Entries() shows.
  const std::string last = std::prev(table.Entries().end())->first;
  const auto removed = table.RemoveAll();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), last == "10.3.0.0" ? "exit status 6" : "exit status 5");
  EXPECT_EQ(table.Entries().size(), 2u);
  EXPECT_EQ(table.Entries().count("10.2.0.0"), 0u);
}

TEST_F(RoutingTableTest, RemoveAllOnEmptyTableDoesNothing) {
  RoutingTable table(program_);
  EXPECT_TRUE(table.RemoveAll());
  EXPECT_THAT(Calls(), IsEmpty());
  // An empty table runs no program and writes no record.
  EXPECT_EQ(TakeLog(), "");
  EXPECT_EQ(table.String(), "[RoutingTable entries=]");
}

TEST_F(RoutingTableTest, RemoveOfAnEntryNotKept) {
  RoutingTable table(program_);
  ASSERT_TRUE(table.Add(Entry("10.1.0.0", "255.255.0.0")));

  // Still deleted in the system; the kept entry stays.
  ASSERT_TRUE(table.Remove(*Entry("10.9.0.0", "255.255.0.0")));
  EXPECT_EQ(Calls().back(),
            (Args{"delete", "-net", "10.9.0.0", "-interface", "tun0", "255.255.0.0"}));
  EXPECT_EQ(table.Entries().size(), 1u);

  // A failed delete leaves the table as it was.
  FailOn("3", "delete -net 10.1.0.0");
  const auto removed = table.Remove(*Entry("10.1.0.0", "255.255.0.0"));
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().Message(), "exit status 3");
  EXPECT_EQ(table.Entries().count("10.1.0.0"), 1u);
}

TEST_F(RoutingTableTest, RemoveOfTheDefaultRouteIsNotSplit) {
  RoutingTable table(program_);
  ASSERT_TRUE(table.Add(Entry("0.0.0.0", "0.0.0.0")));
  ASSERT_TRUE(table.Remove(*Entry("0.0.0.0", "0.0.0.0")));
  EXPECT_EQ(Calls().back(), (Args{"delete", "-net", "0.0.0.0", "-interface", "tun0", "0.0.0.0"}));
  // The slot "0.0.0.0" held the first half; the second half stays.
  ASSERT_EQ(table.Entries().size(), 1u);
  EXPECT_EQ(table.Entries().begin()->first, "128.0.0.0");
}

TEST_F(RoutingTableTest, RunOutcomesAndTheirRecords) {
  // Standard output and error come back together, in the order written.
  RoutingTable table(program_);
  ASSERT_TRUE(table.Add(Entry("10.1.0.0", "255.255.0.0")));
  // On success, the run's combined standard output and error are logged under "route: " in the
  // order they were written.
  EXPECT_THAT(TakeLog(), HasSubstr(Record("info", "route: out: add\nerr: add\n")));

  FailOn("KILL", "add -net 10.2.0.0");
  auto added = table.Add(Entry("10.2.0.0", "255.255.0.0"));
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().Message(), "signal: killed");
  std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr(Record("error", "route error: signal: killed")));
  // Nothing of a failed run's output is logged.
  EXPECT_THAT(log, Not(HasSubstr("route: out")));

  // A program path that does not exist fails the run itself. Nothing is added, and the error is
  // logged.
  RoutingTable missing(dir_ + "/no-such-route");
  added = missing.Add(Entry("10.3.0.0", "255.255.0.0"));
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().Message(), HasSubstr("no such file or directory"));
  EXPECT_THAT(TakeLog(), HasSubstr(Record("error", "route error: " + added.error().Message())));
  EXPECT_THAT(missing.Entries(), IsEmpty());
}

TEST_F(RoutingTableTest, RecordsCarryTheirSourceFilePrefix) {
  // The terminal form shows the "prefix" field: the table's records come
  // from routingtable, the command records from routingtable_linux.
  log::detail::SetOutputForTesting(log_fd_, log_fd_, true);
  RoutingTable table(program_);
  ASSERT_TRUE(table.Add(Entry("0.0.0.0", "0.0.0.0")));
  const std::string log = TakeLog();
  EXPECT_THAT(log, HasSubstr("\x1b[36mroutingtable:\x1b[0m overriding default route"));
  EXPECT_THAT(log, HasSubstr("\x1b[36mroutingtable_linux:\x1b[0m adding route: add"));
}

TEST(RouteEntry, CIDR) {
  struct Case {
    const char* destination;
    const char* netmask;
    const char* cidr;
  };
  // A contiguous mask gives a prefix length, while a non-contiguous mask gives the mask in eight
  // hex digits. IPv4-mapped IPv6 forms count as IPv4 on either side, and the destination is never
  // masked down to its network. Anything that is not IPv4, including "0" and an empty string,
  // gives "<nil>".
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
