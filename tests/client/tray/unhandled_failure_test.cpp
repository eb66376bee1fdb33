// A failure that nothing handles ends the process with status 2 after one
// record naming it, whichever thread it escapes and however the runtime gets
// to std::terminate: never by abort. Each case runs in a child process.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/tray/unhandled_failure.h"
#include "common/log/log.h"
#include "tests/support/testing/child_process.h"

namespace qirna::tray {
namespace {

using qirna::testing::RunInChild;

// One way for a failure to go unhandled, and the message its single record must carry.
struct FailureCase {
  const char* name;
  // Runs in the child after the handlers are installed.
  std::function<void()> body;  // runs after EndUnhandledFailures
  const char* record;          // the one record's message
};

// Lets GoogleTest name a case by its name alone in its output.
void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.name;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character past each match, so overlapping matches count: "aa" in "aaa"
  // gives 2.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class UnhandledFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UnhandledFailureTest, EndsWithStatusTwoAfterOneRecordNamingIt) {
  const FailureCase& c = GetParam();
  // The body runs in a child so that ending the process ends only the child; its status and its
  // output come back.
  const auto child = RunInChild([&] {
    EndUnhandledFailures();
    c.body();
  });
  // A child ended by any signal, abort included, fails here, printing the signal number and the
  // output.
  ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n"
                                       << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), 2) << child.output;
  // The full record as the log writes it: the error level and the message in double quotes.
  const std::string record = std::string("level=error msg=\"") + c.record + "\"";
  EXPECT_EQ(Count(child.output, record), 1u) << child.output;
  // The expected record contains "unhandled failure" itself, so a count of one also means that no
  // other output mentions it.
  EXPECT_EQ(Count(child.output, "unhandled failure"), 1u) << child.output;
}

INSTANTIATE_TEST_SUITE_P(Failures, UnhandledFailureTest,
                         ::testing::Values(
                             // The polling thread's failed Poll when the helper goes away: its
                             // own record first, then the one naming the failure.
                             FailureCase{"EscapingAThread",
                                         [] {
                                           // The thread logs its own error before throwing; that
                                           // record lacks "unhandled failure", so both counts
                                           // still hold.
                                           std::thread([] {
                                             log::Error("could not call poll RPC: ",
                                                        "unexpected EOF");
                                             throw std::runtime_error("unexpected EOF");
                                           }).join();
                                         },
                                         "unhandled failure: unexpected EOF"},
                             FailureCase{"NotAStandardException",
                                         [] { std::thread([] { throw 42; }).join(); },
                                         "unhandled failure: unknown failure"},
                             FailureCase{"TerminateWithoutAFailure", [] { std::terminate(); },
                                         "unhandled failure: no failure"},
                             // A joinable thread destroyed: the runtime's own road to terminate.
                             FailureCase{"ThreadNotJoined",
                                         [] {
                                           // pause() keeps the thread running, so it is still
                                           // joinable when `t` is destroyed at the end of the
                                           // lambda, and std::thread's destructor then calls
                                           // std::terminate.
                                           std::thread t([] { ::pause(); });
                                           (void)t;
                                         },
                                         "unhandled failure: no failure"},
                             // Several threads at once: one record, one end.
                             FailureCase{"ManyThreadsAtOnce",
                                         [] {
                                           // All eight threads wait on the latch and are released
                                           // together, so their throws race to end the process.
                                           std::latch start(8);
                                           std::vector<std::thread> threads;
                                           for (int i = 0; i < 8; ++i) {
                                             threads.emplace_back([&] {
                                               start.arrive_and_wait();
                                               throw std::runtime_error("boom");
                                             });
                                           }
                                           for (auto& t : threads) t.join();
                                         },
                                         "unhandled failure: boom"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnhandledFailure, EndUnhandledEndsWithoutExitHandlers) {
  const auto child = RunInChild([] {
    // Writes its 17 bytes only if exit handlers run; the test expects this text to be absent.
    std::atexit([] { (void)!::write(STDERR_FILENO, "exit handler ran\n", 17); });
    // EndUnhandled is called directly with a stored exception, without going through
    // std::terminate.
    EndUnhandled(std::make_exception_ptr(std::runtime_error("connection is shut down")));
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), 2);
  EXPECT_NE(child.output.find("msg=\"unhandled failure: connection is shut down\""),
            std::string::npos)
      << child.output;
  EXPECT_EQ(child.output.find("exit handler ran"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace qirna::tray
