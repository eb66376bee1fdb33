// startup_measure: the client's start-up time and idle memory beside the
// floor, a minimal Qt tray program, measured the same way in one run.
//
//   startup_measure --harness EXE --floor EXE --client EXE
//                   [--runs N] [--idle-ms MS] [--log FILE]
//
// Runs inside a desktop (tests/support/with-desktop) and, for the client,
// beside a running development helper; bench/startup/measure sets both up.
// It starts the desktop harness, then N times each program, floor and client
// in turn (the order swapped every pair, after one unmeasured warm-up run of
// each). Start-up is the time from just before the program is spawned to the
// moment the harness's "item: " line for its status item is read: both go
// through the same harness, so its own latency weighs on both alike. Idle
// memory is VmRSS from /proc/PID/status once the item has been up for the
// idle time. Then SIGTERM, and the next run starts when the harness has
// reported the item gone.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
using std::chrono::milliseconds;

constexpr milliseconds kItemTimeout{15000};
constexpr milliseconds kGoneTimeout{10000};

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what);
}

pid_t Spawn(const std::string& exe, const posix_spawn_file_actions_t* actions) {
  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
  if (int e = posix_spawn(&pid, exe.c_str(), actions, nullptr, argv, environ); e != 0) {
    Fail("spawn " + exe + ": " + std::strerror(e));
  }
  return pid;
}

// The harness as a child: commands on its standard input, lines from its
// standard output, each line stamped with the time it was read.
class Harness {
 public:
  explicit Harness(const std::string& exe) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_ = Spawn(exe, &actions);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (!WaitLine("ready", kItemTimeout)) Fail("the desktop harness did not get ready");
  }
  ~Harness() {
    Send("quit\n");
    ::close(to_);
    ::close(from_);
    int status = 0;
    const auto deadline = Clock::now() + milliseconds(3000);
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
  }
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void Send(std::string_view text) {
    if (::write(to_, text.data(), text.size()) < 0) {
      // The harness is gone; the wait that follows reports it.
    }
  }

  // The first line starting with `prefix`, or nothing after `timeout`.
  // Other lines are skipped. `watch` (if set) is a child whose end fails the
  // wait at once.
  std::optional<Clock::time_point> WaitLine(std::string_view prefix, milliseconds timeout,
                                            pid_t watch = 0) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (auto at = TakeLine(prefix)) return at;
      if (watch != 0) {
        int status = 0;
        if (::waitpid(watch, &status, WNOHANG) == watch) {
          Fail("the program ended (status " + std::to_string(status) +
               ") before its item appeared");
        }
      }
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      // Wakes at once on data; the bound only serves the `watch` check.
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 50))) < 0 && errno != EINTR)
        Fail("poll");
      if (p.revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      const auto now = Clock::now();
      if (n <= 0) Fail("the desktop harness ended");
      pending_.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
        lines_.push_back({pending_.substr(0, nl), now});
        pending_.erase(0, nl + 1);
      }
    }
  }

 private:
  struct Line {
    std::string text;
    Clock::time_point at;
  };

  std::optional<Clock::time_point> TakeLine(std::string_view prefix) {
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
      if (std::string_view(it->text).starts_with(prefix)) {
        const auto at = it->at;
        lines_.erase(lines_.begin(), it + 1);
        return at;
      }
    }
    lines_.clear();
    return std::nullopt;
  }

  pid_t pid_ = 0;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
  std::vector<Line> lines_;
};

struct Sample {
  double startupMs = 0;
  long rssKiB = 0;
  long anonKiB = 0;
  long fileKiB = 0;
};

long StatusField(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
    }
  }
  Fail("no " + std::string(field) + " for process " + std::to_string(pid));
}

Sample RunOnce(Harness& harness, const std::string& exe, milliseconds idle, int logFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, 1);
  posix_spawn_file_actions_adddup2(&actions, logFd, 2);

  const auto start = Clock::now();
  const pid_t pid = Spawn(exe, &actions);
  posix_spawn_file_actions_destroy(&actions);
  const auto item = harness.WaitLine("item: ", kItemTimeout, pid);
  if (!item) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    Fail(exe + ": no status item within " + std::to_string(kItemTimeout.count()) + " ms");
  }

  std::this_thread::sleep_for(idle);
  Sample s;
  s.startupMs = std::chrono::duration<double, std::milli>(*item - start).count();
  s.rssKiB = StatusField(pid, "VmRSS");
  s.anonKiB = StatusField(pid, "RssAnon");
  s.fileKiB = StatusField(pid, "RssFile");

  ::kill(pid, SIGTERM);
  if (!harness.WaitLine("item gone: ", kGoneTimeout)) Fail(exe + ": the item did not go away");
  ::waitpid(pid, nullptr, 0);
  return s;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Figures {
  double median, min, max;
};

template <class Get>
Figures Summarise(const std::vector<Sample>& samples, Get get) {
  std::vector<double> v;
  for (const auto& s : samples) v.push_back(get(s));
  return {Median(v), *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end())};
}

void PrintRow(const char* name, const Figures& ms, const Figures& rss) {
  std::printf("%-8s %8.1f %8.1f %8.1f   %8.1f %8.1f %8.1f\n", name, ms.median, ms.min, ms.max,
              rss.median, rss.min, rss.max);
}

void usage() {
  std::fputs(
      "usage: startup_measure --harness EXE --floor EXE --client EXE [--runs N] "
      "[--idle-ms MS] [--log FILE]\n",
      stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::string harnessExe, floorExe, clientExe, logPath = "/dev/null";
  int runs = 15;
  int idleMs = 2000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    const char* value = argv[i + 1];
    if (opt == "--harness")
      harnessExe = value;
    else if (opt == "--floor")
      floorExe = value;
    else if (opt == "--client")
      clientExe = value;
    else if (opt == "--runs")
      runs = std::atoi(value);
    else if (opt == "--idle-ms")
      idleMs = std::atoi(value);
    else if (opt == "--log")
      logPath = value;
    else {
      usage();
      return 2;
    }
  }
  if (argc % 2 == 0 || harnessExe.empty() || floorExe.empty() || clientExe.empty() || runs < 1 ||
      idleMs < 0) {
    usage();
    return 2;
  }

  try {
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (logFd < 0) Fail("open " + logPath + ": " + std::strerror(errno));
    Harness harness(harnessExe);
    const milliseconds idle{idleMs};

    // Warm-up: loads the libraries into the page cache and lets the client
    // write its preferences file once, for both alike.
    RunOnce(harness, floorExe, milliseconds(0), logFd);
    RunOnce(harness, clientExe, milliseconds(0), logFd);

    std::vector<Sample> floor, client;
    for (int i = 0; i < runs; ++i) {
      // Floor first in even pairs, client first in odd ones: a drift in the
      // machine's load weighs on both.
      if (i % 2 == 0) {
        floor.push_back(RunOnce(harness, floorExe, idle, logFd));
        client.push_back(RunOnce(harness, clientExe, idle, logFd));
      } else {
        client.push_back(RunOnce(harness, clientExe, idle, logFd));
        floor.push_back(RunOnce(harness, floorExe, idle, logFd));
      }
      std::fprintf(stderr, "run %d/%d: floor %.1f ms %ld KiB, client %.1f ms %ld KiB\n", i + 1,
                   runs, floor.back().startupMs, floor.back().rssKiB, client.back().startupMs,
                   client.back().rssKiB);
    }

    auto ms = [](const Sample& s) { return s.startupMs; };
    auto rss = [](const Sample& s) { return s.rssKiB / 1024.0; };
    auto anon = [](const Sample& s) { return s.anonKiB / 1024.0; };
    auto file = [](const Sample& s) { return s.fileKiB / 1024.0; };

    const Figures fMs = Summarise(floor, ms), cMs = Summarise(client, ms);
    const Figures fRss = Summarise(floor, rss), cRss = Summarise(client, rss);
    std::printf("%d runs of each, VmRSS read after %d ms idle\n", runs, idleMs);
    std::printf("%-8s %26s   %26s\n", "", "start-up to item (ms)", "idle VmRSS (MiB)");
    std::printf("%-8s %8s %8s %8s   %8s %8s %8s\n", "program", "median", "min", "max", "median",
                "min", "max");
    PrintRow("floor", fMs, fRss);
    PrintRow("client", cMs, cRss);
    std::printf("idle RssAnon/RssFile medians (MiB): floor %.1f/%.1f, client %.1f/%.1f\n",
                Summarise(floor, anon).median, Summarise(floor, file).median,
                Summarise(client, anon).median, Summarise(client, file).median);
    const double startupRatio = cMs.median / fMs.median;
    const double memoryRatio = cRss.median / fRss.median;
    std::printf("ratio client/floor: start-up %.2fx (goal 1.5x), idle memory %.2fx (goal 1.3x)\n",
                startupRatio, memoryRatio);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "startup_measure: %s\n", e.what());
    return 1;
  }
}
