// The display: a client that cannot open one ends with status 1 and one
// record, not by abort; and Qt's exit when the X server goes away, from
// inside the run loop, reaches the display-lost handler before any exit
// handler or static destructor. Each case runs in a child process, the
// second kind against an X server of its own that the case kills.
#include "client/tray/vpntray/display.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include "tests/support/testing/child_process.h"
#include "tests/support/testing/x_server.h"

namespace qirna::vpntray {
namespace {

using qirna::testing::RunInChild;

struct NoDisplayCase {
  const char* name;
  const char* display;          // null: unset
  const char* wayland_display;  // null: unset
  const char* record;
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) {
  *out << c.name;
}

class NoDisplay : public ::testing::TestWithParam<NoDisplayCase> {};

TEST_P(NoDisplay, EndsWithStatusOneAndOneRecordNamingWhatItTried) {
  const NoDisplayCase& c = GetParam();
  const auto child = RunInChild([&] {
    ::unsetenv("QT_QPA_PLATFORM");
    // QT_QPA_PLATFORM is cleared just above, so OpenDisplay chooses from these two variables
    // alone.
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.wayland_display ? ::setenv("WAYLAND_DISPLAY", c.wayland_display, 1)
                      : ::unsetenv("WAYLAND_DISPLAY");
    OpenDisplay();
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n"
                                       << child.output;
  // Failing to open a display must end through exit with status 1, not through a signal.
  EXPECT_EQ(WEXITSTATUS(child.status), 1) << child.output;
  EXPECT_NE(child.output.find(std::string("level=error msg=\"") + c.record + "\""),
            std::string::npos)
      << child.output;
  // find and rfind agree only when "level=" occurs at most once; the check above already requires
  // one occurrence.
  EXPECT_EQ(child.output.find("level="), child.output.rfind("level=")) << "more than one record";
  EXPECT_EQ(child.output.find("Reinstalling"), std::string::npos) << child.output;
}

INSTANTIATE_TEST_SUITE_P(
    Environments, NoDisplay,
    ::testing::Values(
        NoDisplayCase{"NothingSet", nullptr, nullptr,
                      "could not open a display: DISPLAY not set, WAYLAND_DISPLAY not set"},
        NoDisplayCase{
            "WaylandSocketMissing", nullptr, "wayland-qirna-none",
            R"(could not open a display: DISPLAY not set, WAYLAND_DISPLAY \"wayland-qirna-none\")"},
        NoDisplayCase{"NoServerOnTheDisplay", ":4095", nullptr,
                      R"(could not open a display: DISPLAY \":4095\", WAYLAND_DISPLAY not set)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Differs from the 3 given to std::exit, so the status shows which way the child ended.
constexpr int kHandlerStatus = 7;
std::thread::id g_mainThread;

// write and _exit skip stdio buffers, exit handlers and static destructors, so an "exit handler
// ran" line can only come from something that ran before the handler.
void LostHandler() {
  const char* text = std::this_thread::get_id() == g_mainThread ? "handler on the main thread\n"
                                                                : "handler off the main thread\n";
  (void)!::write(STDOUT_FILENO, text, std::char_traits<char>::length(text));
  ::_exit(kHandlerStatus);
}

enum class Ending { XServerKilled, ExitInsideTheLoop, ExitAfterTheLoop };

struct EndingCase {
  const char* name;
  Ending ending;
  int status;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
  *out << c.name;
}

class ExitDuringTheRunLoop : public ::testing::TestWithParam<EndingCase> {};

TEST_P(ExitDuringTheRunLoop, ReachesTheHandlerFirstOnlyWhileTheLoopRuns) {
  const EndingCase& c = GetParam();
  // The X server is started in the parent; the child reaches it through DISPLAY and can kill it by
  // its pid.
  qirna::testing::XServer server;
  ASSERT_FALSE(server.Display().empty()) << "Xvfb did not start";
  const auto child = RunInChild([&] {
    ::setenv("DISPLAY", server.Display().c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    g_mainThread = std::this_thread::get_id();
    OpenDisplay();
    SetDisplayLostHandler(LostHandler);
    // A static destructor or exit handler that ran would say so.
    std::atexit([] { (void)!::write(STDOUT_FILENO, "exit handler ran\n", 17); });
    // Fires 200 ms into the loop and carries out one of the three endings.
    QTimer::singleShot(200, [&] {
      if (c.ending == Ending::XServerKilled) ::kill(server.Pid(), SIGKILL);
      if (c.ending == Ending::ExitInsideTheLoop) std::exit(3);
      if (c.ending == Ending::ExitAfterTheLoop) QCoreApplication::quit();
    });
    // The flag is set only around exec, so exits during the loop are expected to reach the handler
    // and the final exit below is not.
    SetRunLoopRunning(true);
    QCoreApplication::exec();
    SetRunLoopRunning(false);
    // Reached only in ExitAfterTheLoop; this exit is expected to end the child with status 3 and
    // to run the exit handler.
    std::exit(3);
  });
  ASSERT_TRUE(WIFEXITED(child.status)) << "ended by signal " << WTERMSIG(child.status) << "\n"
                                       << child.output;
  EXPECT_EQ(WEXITSTATUS(child.status), c.status) << child.output;
  if (c.status == kHandlerStatus) {
    EXPECT_NE(child.output.find("handler on the main thread"), std::string::npos) << child.output;
    EXPECT_EQ(child.output.find("exit handler ran"), std::string::npos) << child.output;
  } else {
    // Matches both handler lines, so neither may appear.
    EXPECT_EQ(child.output.find(" the main thread"), std::string::npos) << child.output;
    EXPECT_NE(child.output.find("exit handler ran"), std::string::npos) << child.output;
  }
  if (c.ending == Ending::XServerKilled) {
    // Qt's own message on a broken X connection, showing that Qt itself led to the exit.
    EXPECT_NE(child.output.find("The X11 connection broke"), std::string::npos) << child.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ExitDuringTheRunLoop,
    ::testing::Values(EndingCase{"XServerKilled", Ending::XServerKilled, kHandlerStatus},
                      EndingCase{"ExitInsideTheLoop", Ending::ExitInsideTheLoop, kHandlerStatus},
                      EndingCase{"ExitAfterTheLoop", Ending::ExitAfterTheLoop, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qirna::vpntray
