// Whole writes over real pipes and sockets: more than the kernel takes in
// one call, a signal in the middle, a full non-blocking descriptor with and
// without waiting, and a peer that has gone.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/base/write_all.h"

namespace qirna {
namespace {

using namespace std::chrono_literals;

// Far more than a pipe or socket buffer holds, so that a writer blocks; the
// bytes vary, so a lost or repeated piece shows.
std::string Payload(std::size_t size = 1 << 20) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  return data;
}

// Everything that arrives on `fd` until the other end is closed.
std::string ReadToEnd(int fd) {
  std::string all;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

struct Pair {
  int read_end = -1;
  int write_end = -1;
  ~Pair() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  void CloseWriteEnd() {
    ::close(write_end);
    write_end = -1;
  }
};

void MakePipe(Pair& p) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  p.read_end = fds[0];
  p.write_end = fds[1];
}

void MakeSocketPair(Pair& p) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  p.read_end = fds[0];
  p.write_end = fds[1];
}

// A handler installed without SA_RESTART, so that a blocked write returns
// EINTR when the signal comes.
class Interrupting {
 public:
  Interrupting() {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGUSR1, &sa, &old_);
  }
  ~Interrupting() { ::sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// A blocked write that a signal interrupts returns what it wrote so far, or
// EINTR when it wrote nothing: both must be carried on from.
TEST(WriteAll, CarriesOnAfterSignalsCutItShort) {
  Interrupting handler;
  const struct {
    const char* name;
    void (*make)(Pair&);
    WriteMode mode;
  } cases[] = {
      {"write to a pipe", MakePipe, {}},
      {"send to a socket", MakeSocketPair, {.no_signal = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ASSERT_NO_FATAL_FAILURE(c.make(p));
    const std::string data = Payload();
    std::atomic<bool> done{false};
    int result = -2;
    std::thread writer([&] {
      result = WriteAll(p.write_end, data, c.mode);
      p.CloseWriteEnd();
      done = true;
    });
    // The writer blocks on the full buffer; signal it there again and again
    // before anyone reads, then while the reader takes the rest.
    const pthread_t target = writer.native_handle();
    for (int i = 0; i < 50; ++i) {
      ::pthread_kill(target, SIGUSR1);
      std::this_thread::sleep_for(1ms);
    }
    std::string got;
    char buf[8192];
    for (ssize_t n; (n = ::read(p.read_end, buf, sizeof buf)) > 0;) {
      got.append(buf, static_cast<std::size_t>(n));
      if (!done) ::pthread_kill(target, SIGUSR1);
    }
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
  }
}

TEST(WriteAll, FullNonBlockingDescriptorFailsOrIsWaitedFor) {
  // Without waiting: EAGAIN once the pipe is full, and nothing after it.
  {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(MakePipe(p));
    ASSERT_EQ(::fcntl(p.write_end, F_SETFL, O_NONBLOCK), 0);
    const std::string data = Payload();
    EXPECT_EQ(WriteAll(p.write_end, data), EAGAIN);
    p.CloseWriteEnd();
    ASSERT_EQ(::fcntl(p.read_end, F_SETFL, O_NONBLOCK), 0);
    const std::string got = ReadToEnd(p.read_end);
    EXPECT_GT(got.size(), 0u);
    EXPECT_LT(got.size(), data.size());
    EXPECT_TRUE(got == data.substr(0, got.size()));
  }
  // Waiting: everything arrives once a reader takes it.
  {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(MakePipe(p));
    ASSERT_EQ(::fcntl(p.write_end, F_SETFL, O_NONBLOCK), 0);
    const std::string data = Payload();
    std::string got;
    std::thread reader([&] {
      std::this_thread::sleep_for(20ms);  // let the pipe fill first
      got = ReadToEnd(p.read_end);
    });
    EXPECT_EQ(WriteAll(p.write_end, data, {.wait_when_full = true}), 0);
    p.CloseWriteEnd();
    reader.join();
    EXPECT_TRUE(got == data);
  }
}

TEST(WriteAll, ReportsTheErrorOfTheFailedCall) {
  // A peer that has gone: EPIPE, and no SIGPIPE ends this process.
  {
    Pair p;
    ASSERT_NO_FATAL_FAILURE(MakeSocketPair(p));
    ::close(p.read_end);
    p.read_end = -1;
    EXPECT_EQ(WriteAll(p.write_end, "hello", {.no_signal = true}), EPIPE);
  }
  EXPECT_EQ(WriteAll(-1, "hello"), EBADF);
  EXPECT_EQ(WriteAll(-1, "hello", {.no_signal = true}), EBADF);
  // Nothing to write makes no call at all.
  EXPECT_EQ(WriteAll(-1, ""), 0);
}

}  // namespace
}  // namespace qirna
