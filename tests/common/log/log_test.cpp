// The process-wide logger: level names and thresholds, the lazy level test,
// joined and list messages, call-site fields, fatal and panic records, the
// local time of a record, failed writes and whole lines from many threads.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/log/format.h"
#include "common/log/log.h"

namespace qirna::log {
namespace {

// Reads back everything the logger wrote to a memory file.
class Capture {
 public:
  // memfd_create gives an anonymous in-memory file, so the logger's writes can be read back
  // without touching the disk.
  Capture() : fd_(::memfd_create("log", 0)) {}
  ~Capture() { ::close(fd_); }
  int fd() const { return fd_; }
  // Take reads from offset 0 to the end, then truncates and rewinds. The logger writes through the
  // same descriptor, so without the final rewind its next write would land at the old offset,
  // behind a hole of zero bytes.
  std::string Take() {
    std::string out;
    char buf[4096];
    ::lseek(fd_, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) out.append(buf, n);
    ::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_;
};

// Each test starts with plain output into two memory files: out_ for records and err_ for the
// logger's own write-failure reports. The logger's settings are process-wide, so TearDown restores
// level info and standard error; otherwise they would carry into the next test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { Plain(); }
  void TearDown() override {
    SetLogLevel("info");
    detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
  }
  void Plain() { detail::SetOutputForTesting(out_.fd(), err_.fd(), false); }
  void Terminal() { detail::SetOutputForTesting(out_.fd(), err_.fd(), true); }

  // The plain line with its time item replaced by "T", so that the rest can
  // be compared byte for byte.
  std::string PlainLine() {
    // The pattern matches the 15-byte FormatTime text, where the day's tens column is a space or 1
    // to 3.
    static const std::regex time(R"(^time="[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d" )");
    const std::string line = out_.Take();
    // Returning a description instead of failing lets the caller's EXPECT_EQ show the whole line
    // that had no time item.
    if (!std::regex_search(line, time)) return "no time item in: " + line;
    return std::regex_replace(line, time, "T ", std::regex_constants::format_first_only);
  }

  Capture out_, err_;
};

// A value whose text form must never be computed below the level.
struct Tripwire {
  // Points to a counter owned by the test, so the count survives copies of the Tripwire.
  int* calls;
  // Counts each call before returning, so a count of zero proves that no text form was ever built.
  std::string String() const {
    ++*calls;
    return "tripped";
  }
};

// Names match regardless of case, and "warning" is an alias for warn. Any other text sets info,
// including the empty text, a leading space and extra letters.
TEST_F(LogTest, SetLogLevelNames) {
  struct Case {
    const char* name;
    Level want;
  };
  const Case cases[] = {
      {"panic", Level::Panic},  {"FATAL", Level::Fatal},   {"error", Level::Error},
      {"warn", Level::Warn},    {"Warning", Level::Warn},  {"WARN", Level::Warn},
      {"info", Level::Info},    {"DEBUG", Level::Debug},   {"debug", Level::Debug},
      {"verbose", Level::Info}, {"", Level::Info},         {"trace", Level::Info},
      {" debug", Level::Info},  {"warnings", Level::Info},
  };
  for (const auto& c : cases) {
    SetLogLevel("panic");  // so that an unrecognised name visibly resets to info
    SetLogLevel(c.name);
    EXPECT_EQ(GetLogLevel(), c.want) << '"' << c.name << '"';
  }
}

// number is the level's rank, from panic 0 to debug 5, and equals the index into levels. A record
// is written exactly when its rank is at most the set level. For example, Warn (3) writes at warn,
// info and debug but not at error (2), and its line says "level=warning".
TEST_F(LogTest, EachOperationWritesOnlyAtOrBelowTheLevel) {
  struct Op {
    const char* name;
    int number;
    std::function<void()> call;
  };
  const Op ops[] = {
      {"debug", 5, [] { Debug("m"); }},
      {"info", 4, [] { Info("m"); }},
      {"warning", 3, [] { Warn("m"); }},
      {"error", 2, [] { Error("m"); }},
  };
  const char* levels[] = {"panic", "fatal", "error", "warn", "info", "debug"};
  for (int level = 0; level <= 5; ++level) {
    SetLogLevel(levels[level]);
    for (const auto& op : ops) {
      op.call();
      const std::string line = out_.Take();
      const bool want = op.number <= level;
      EXPECT_EQ(!line.empty(), want) << op.name << " at level " << levels[level];
      if (want) {
        EXPECT_NE(line.find(std::string("level=") + op.name + " "), std::string::npos);
      }
    }
  }
}

// Below the threshold, none of Debug, Info, Warn, Error or Fatal may call String on its arguments.
// The last part shows that the same value is formatted once when the level allows it.
TEST_F(LogTest, BelowTheLevelNoTextFormIsComputed) {
  int calls = 0;
  const Tripwire wire{&calls};
  SetLogLevel("info");
  Debug("startInfo: ", wire, wire);
  SetLogLevel("error");
  Info("x: ", wire);
  Warn("x: ", wire);
  SetLogLevel("panic");
  Error("x: ", wire);
  Fatal("x: ", wire);  // at level panic: writes nothing and returns
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(out_.Take(), "");

  SetLogLevel("debug");
  Debug("startInfo: ", wire);
  EXPECT_EQ(calls, 1);
  // Debug writes its values as a bracketed list with one space between items. The text's own
  // trailing space plus that separator gives two spaces.
  EXPECT_EQ(PlainLine(), R"(T level=debug msg="[startInfo:  tripped]" )"
                         "\n");
}

// Outside Debug, values are joined with a space only between two neighbours that are both non-text
// (numbers, flags, errors, records, nil), and never next to text. Debug always writes a bracketed
// list. An empty joined message drops the msg item, but an empty Debug list still gives "[]".
TEST_F(LogTest, JoinedAndListMessages) {
  struct Named {
    std::string String() const { return "rec"; }
  };
  const Named rec;
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;  // the line after its time item
  };
  const Case cases[] = {
      {"text then number", [] { Info("connect status: ", 4); },
       R"(T level=info msg="connect status: 4" )"},
      {"two texts: no space", [] { Info("a", "b"); }, "T level=info msg=ab "},
      {"two numbers: one space", [] { Info(1, 2); }, R"(T level=info msg="1 2" )"},
      {"text between numbers", [] { Info(1, "a", 2); }, "T level=info msg=1a2 "},
      {"flags", [] { Warn(true, false); }, R"(T level=warning msg="true false" )"},
      {"error then number", [] { Error(qirna::Error("bad"), 3); }, R"(T level=error msg="bad 3" )"},
      {"records", [&] { Info(rec, rec, "!", rec); }, R"(T level=info msg="rec rec!rec" )"},
      {"absent value", [] { Info(nullptr, 1); }, R"(T level=info msg="<nil> 1" )"},
      {"std::string texts", [] { Info(std::string("x"), std::string_view("y"), 5); },
       "T level=info msg=xy5 "},
      {"empty text: no msg item", [] { Info(""); }, "T level=info "},
      {"no values", [] { Info(); }, "T level=info "},
      {"list of texts", [] { Debug("a", "b"); }, R"(T level=debug msg="[a b]" )"},
      {"list keeps the text's own space", [] { Debug("startInfo: ", "x", "y"); },
       R"(T level=debug msg="[startInfo:  x y]" )"},
      {"list of one", [] { Debug("v"); }, R"(T level=debug msg="[v]" )"},
      {"empty list", [] { Debug(); }, R"(T level=debug msg="[]" )"},
      {"list of numbers", [] { Debug(1, 2); }, R"(T level=debug msg="[1 2]" )"},
      {"bare message", [] { Info("ready"); }, "T level=info msg=ready "},
      {"escaped message", [] { Info("say \"hi\"\n"); }, R"(T level=info msg="say \"hi\"\n" )"},
  };
  // Every case needs level debug so the Debug rows write.
  SetLogLevel("debug");
  for (const auto& c : cases) {
    c.call();
    EXPECT_EQ(PlainLine(), c.want + "\n") << c.name;
  }
}

// On a terminal, the prefix is the caller's file base name, except that Debug shows
// "[file.cpp:line]" and Panic adds a red file field. debug_line and panic_line hold the line
// number of the call just below them.
TEST_F(LogTest, CallSiteFieldsOnTheTerminal) {
  Terminal();
  SetLogLevel("debug");
  // The part of a terminal line after its time item.
  auto after_time = [this] {
    const std::string line = out_.Take();
    // Matches the grey bracketed time, its reset and a space. m.suffix() is everything after them.
    const std::regex head(
        "^\x1b\\[90m\\[[A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d\\]\x1b\\[0m ");
    std::smatch m;
    if (!std::regex_search(line, m, head)) return "no time item in: " + line;
    return m.suffix().str();
  };

  Info("connect status: ", 4);
  EXPECT_EQ(after_time(), "\x1b[32m INFO\x1b[0m \x1b[36mlog_test:\x1b[0m connect status: 4\n");

  const int debug_line = __LINE__ + 1;
  Debug("startInfo: ", 1);
  EXPECT_EQ(after_time(), "\x1b[34mDEBUG\x1b[0m \x1b[36m[log_test.cpp:" +
                              std::to_string(debug_line) + "]:\x1b[0m [startInfo:  1]\n");

  Warn();
  EXPECT_EQ(after_time(), "\x1b[33m WARN\x1b[0m \x1b[36mlog_test:\x1b[0m \n");

  // The line feed is written escaped: a record is one line on a terminal too.
  Error("two\nlines");
  EXPECT_EQ(after_time(), "\x1b[31mERROR\x1b[0m \x1b[36mlog_test:\x1b[0m two\\nlines\n");

  const int panic_line = __LINE__ + 1;
  EXPECT_THROW(Panic("p"), PanicRecord);
  EXPECT_EQ(after_time(),
            "\x1b[31mPANIC\x1b[0m \x1b[36mlog_test:\x1b[0m p \x1b[31mfile\x1b[0m=log_test.cpp:" +
                std::to_string(panic_line) + "\n");
}

// Panic writes and throws at every level, including panic. The thrown record carries the level,
// the joined message (also its what()), a file field and a prefix field, and a time close to now.
// line is the line of the Panic call, two lines below.
TEST_F(LogTest, PanicWritesAndThrowsItsRecordAtEveryLevel) {
  for (const char* level : {"panic", "info", "debug"}) {
    SetLogLevel(level);
    const qirna::Error refused("refused");
    const int line = __LINE__ + 2;
    try {
      Panic("could not open: ", refused);
      ADD_FAILURE() << "Panic returned";
    } catch (const PanicRecord& rec) {
      const std::string file = "log_test.cpp:" + std::to_string(line);
      EXPECT_EQ(rec.level(), Level::Panic);
      EXPECT_EQ(rec.message(), "could not open: refused");
      EXPECT_STREQ(rec.what(), "could not open: refused");
      const std::map<std::string, std::string> want = {{"file", file}, {"prefix", "log_test"}};
      EXPECT_EQ(rec.fields(), want);
      EXPECT_LE(std::chrono::system_clock::now() - rec.time(), std::chrono::seconds(5));
      EXPECT_EQ(PlainLine(),
                R"(T level=panic msg="could not open: refused" file=")" + file + "\" \n");
    }
  }
}

// Runs body in a child whose standard error is a pipe; returns what it wrote
// and its wait status.
std::pair<std::string, int> RunChild(const std::function<void()>& body) {
  // The parent closes its write end before reading, so read sees end-of-file once the child exits
  // instead of blocking.
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  const pid_t pid = ::fork();
  // Both standard streams of the child go into the pipe, and the logger is pointed at them. If
  // body returns, the child exits 42, which tells a return apart from the logger's own exit.
  if (pid == 0) {
    ::close(p[0]);
    ::dup2(p[1], STDERR_FILENO);
    ::dup2(p[1], STDOUT_FILENO);
    detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
    body();
    ::_exit(42);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {out, status};
}

// Fatal must write its record and end the process with status 1 without running atexit handlers.
// line is the Fatal call's line inside the lambda.
TEST_F(LogTest, FatalWritesItsFileAndExitsOneWithoutExitHandlers) {
  const qirna::Error err("RPC authentication failed");
  const int line = __LINE__ + 3;
  auto [out, status] = RunChild([&] {
    // If exit handlers ran, this text would appear in out and break the exact comparison below.
    std::atexit([] { (void)!::write(STDERR_FILENO, "exit handler ran\n", 17); });
    Fatal("Qirna VPN Client", " start error: ", err);
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  static const std::regex time(R"(^time="[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d" )");
  EXPECT_TRUE(std::regex_search(out, time)) << out;
  EXPECT_EQ(std::regex_replace(out, time, "T "),
            R"(T level=fatal msg="Qirna VPN Client start error: RPC authentication failed" )"
            R"(file="log_test.cpp:)" +
                std::to_string(line) + "\" \n");
}

// At level panic, Fatal writes nothing and returns, so the child gets past both calls to exit 42.
TEST_F(LogTest, FatalAtLevelPanicReturns) {
  auto [out, status] = RunChild([] {
    SetLogLevel("panic");
    Fatal("x");
    Fatal();
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_EQ(out, "");
}

// "QQQ-05:30" is a POSIX zone string meaning five and a half hours east of UTC. expected therefore
// shifts the time and formats it with gmtime_r. Checking both before and after covers a second
// changing between the two time calls.
TEST_F(LogTest, RecordTimeIsLocalWallClock) {
  // A fixed offset from UTC that needs no zone files.
  const char* old = std::getenv("TZ");
  // The old value is copied, because the pointer from getenv may not stay valid after setenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "QQQ-05:30", 1);
  ::tzset();
  auto expected = [](std::time_t t) {
    t += 5 * 3600 + 30 * 60;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return "time=\"" + detail::FormatTime(tm) + "\" level=info msg=x \n";
  };
  const std::time_t before = std::time(nullptr);
  Info("x");
  const std::time_t after = std::time(nullptr);
  const std::string line = out_.Take();
  EXPECT_TRUE(line == expected(before) || line == expected(after)) << line;
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

// Each case gives an output descriptor whose write fails, either with a bad descriptor or with no
// space left on /dev/full. The logger reports the failure once per record to the error descriptor,
// in the fixed form shown. Info still returns and Panic still throws.
TEST_F(LogTest, FailedWriteIsReportedAndTheCallGoesOn) {
  struct Case {
    const char* name;
    std::function<int()> open_out;
    std::string want;
  };
  const Case cases[] = {
      {"closed descriptor",
       [] {
         // dup then close yields a descriptor number that is no longer open when the write
         // happens.
         const int fd = ::dup(STDOUT_FILENO);
         ::close(fd);
         return fd;
       },
       "Failed to write to log, write /dev/stderr: bad file descriptor\n"},
      {"full device", [] { return ::open("/dev/full", O_WRONLY); },
       "Failed to write to log, write /dev/stderr: no space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = c.open_out();
    detail::SetOutputForTesting(fd, err_.fd(), false);
    Info("lost");
    EXPECT_EQ(err_.Take(), c.want);
    EXPECT_THROW(Panic("still raised"), PanicRecord);
    EXPECT_EQ(err_.Take(), c.want);
    if (fd >= 0) ::close(fd);
  }
}

// Eight threads each write 300 records of over 200 bytes. The output is split at line feeds and
// each piece must match one whole record, so no two writes interleave and none are lost.
TEST_F(LogTest, RecordsFromManyThreadsStayWhole) {
  constexpr int kThreads = 8, kRecords = 300;
  {
    // The jthreads join when this scope ends, before Take reads the file.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < kRecords; ++i)
          Info("thread ", t, " record ", i, " ", std::string(200, 'x'));
      });
    }
  }
  const std::string all = out_.Take();
  const std::regex line(
      R"(time="[A-Z][a-z]{2} [ 1-3][0-9] \d\d:\d\d:\d\d" level=info msg="thread \d record \d+ x{200}" )");
  int count = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    EXPECT_TRUE(std::regex_match(all.substr(start, nl - start), line))
        << all.substr(start, nl - start);
    ++count;
  }
  // start reaching the end means the output ends with a line feed and has no partial trailing
  // record.
  EXPECT_EQ(start, all.size());
  EXPECT_EQ(count, kThreads * kRecords);
}

}  // namespace
}  // namespace qirna::log
