// The management RPC client's costs, each beside the floor of the same bytes
// on the same transport, measured interleaved in one run:
//   - a Status round trip against an in-process peer thread on a UNIX-domain
//     socket pair, beside a plain write/read ping-pong of the same bytes
//     with the same peer, (i) blocking in read(), (ii) waiting for the reply
//     the way the client's callers wait for theirs (a reader thread in
//     poll(), a caller that looks once and then sleeps), with no JSON. Wall
//     time and CPU time per round trip for each; the CPU time is the
//     process's (getrusage, user and system, every thread: caller, reader,
//     peer).
//   - a Poll whose reply is 256 KiB of events, beside the transport floor:
//     the same request and reply bytes by plain write and blocking read.
//   - the processor time of each of at least 20,000 Status calls, for its
//     99.9th percentile and maximum: a caller that spins while the thread it
//     waits for is not running shows there; beside the same of the blocking
//     floor, which shows what the machine adds by itself.
//   - events per second from Poll replies of 1000 events through the event
//     channel to a reader; also with every thread on one processor, beside
//     the same Polls handed over through a Channel of 10 (a mutex, two
//     condition variables and a queue, nobody looking before sleeping).
//   - the decoding of the 256 KiB reply's bytes alone, by simdjson and by the
//     JSON library (how the reader's decoder was chosen).
// Ends by printing the medians' ratios.
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/vpnctk/rpc/client.h"
#include "client/vpnctk/rpc/completion.h"
#include "client/vpnctk/rpc/jsonrpc.h"
#include "client/vpnctk/rpc/records.h"
#include "common/base/channel.h"

namespace {

using namespace qirna;

// CPU time of the whole process so far, in nanoseconds.
double ProcessCPUNanos() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto ns = [](const timeval& t) { return t.tv_sec * 1e9 + t.tv_usec * 1e3; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// Reports the process's CPU time per iteration as the counter "cpu_ns".
class CPUCounter {
 public:
  explicit CPUCounter(benchmark::State& state) : state_(state), start_(ProcessCPUNanos()) {}
  ~CPUCounter() {
    state_.counters["cpu_ns"] =
        benchmark::Counter(ProcessCPUNanos() - start_, benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  const double start_;
};

// A connected socket pair: first() is the peer's end, second() the client's.
struct SocketPair {
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }
  int fds[2];
};

// The peer: for every request line it answers the id it finds with the
// reply that `reply` makes. Ends when the other side closes.
template <class MakeReply>
std::jthread StartPeer(int fd, MakeReply reply) {
  return std::jthread([fd, reply] {
    std::string buffered, out;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      buffered.append(buf, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buffered.find('\n', start)) != std::string::npos; start = nl + 1) {
        const auto at = buffered.rfind("\"id\":", nl);
        std::uint64_t id = 0;
        std::from_chars(buffered.data() + at + 5, buffered.data() + nl, id);
        reply(out, id);
      }
      buffered.erase(0, start);
      if (!out.empty()) {
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
        out.clear();
      }
    }
    ::close(fd);
  });
}

void AppendId(std::string& out, std::uint64_t id) {
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
}

// {"id":<id>,"result":<result>,"error":null} and a line feed.
auto ReplyWith(std::string result) {
  return [result = std::move(result)](std::string& out, std::uint64_t id) {
    out += "{\"id\":";
    AppendId(out, id);
    out += ",\"result\":";
    out += result;
    out += ",\"error\":null}\n";
  };
}

// The request bytes the client writes for `method` with `params`, number id.
std::string Request(std::string_view method, std::string_view params, std::uint64_t id) {
  std::string out = "{\"method\":\"";
  out += method;
  out += "\",\"params\":[";
  out += params;
  out += "],\"id\":";
  AppendId(out, id);
  out += "}\n";
  return out;
}

// A batch of `n` status events as a Poll result.
std::string Events(int n) {
  std::string events = "{\"events\":[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) events += ',';
    events +=
        R"({"time":1700000000000000000,"type":"status","fatal":false,"error":null,"status":4})";
  }
  events += "]}";
  return events;
}

// Events in a Poll reply of 256 KiB (262,144 bytes with its line feed, for
// ids below 10).
constexpr int kLargeEvents = 3120;

const std::string kStatusResult = R"({"status":3})";

// Writes `request` and reads until the reply's line feed, blocking in read().
void PingPong(int fd, const std::string& request, std::vector<char>& buf) {
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0 || buf[static_cast<std::size_t>(n) - 1] == '\n') return;
  }
}

void BM_StatusRoundTrip(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(kStatusResult));
  rpc::RPCClient client(rpc::Context{}, pair.fds[1]);
  CPUCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(client.Status());
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// Floor (i): the same bytes, the caller blocking in read().
void BM_StatusFloorBlocking(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(kStatusResult));
  std::vector<char> buf(4096);
  std::uint64_t id = 0;
  {
    CPUCounter cpu(state);
    for (auto _ : state) PingPong(pair.fds[1], Request(rpc::kMethodStatus, "{}", id++), buf);
  }
  ::close(pair.fds[1]);
}
BENCHMARK(BM_StatusFloorBlocking)->UseRealTime();

// Floor (ii): the same bytes, waited for the way the client waits, with
// nothing else: a reader thread sleeping in poll() reads whatever arrives and
// hands a whole reply to the waiting call (its completion signal); the
// caller writes, looks once for its reply by reading the socket itself when
// the reader thread is not, and otherwise sleeps until the signal comes.
class SameWaitFloor {
 public:
  explicit SameWaitFloor(int fd) : fd_(fd), reader_([this] { ReadLoop(); }) {}
  ~SameWaitFloor() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
  }

  void RoundTrip(const std::string& request) {
    rpc::Completion call;
    current_.store(&call, std::memory_order_release);
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
    if (!call.Done()) {
      std::unique_lock read(read_mu_, std::try_to_lock);
      if (read.owns_lock()) DrainLocked();
    }
    call.Wait();
  }

 private:
  // Reads what the socket has; false at its end.
  bool DrainLocked() {
    for (;;) {
      const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return errno == EAGAIN || errno == EINTR;
      if (buf_[static_cast<std::size_t>(n) - 1] == '\n') {
        current_.exchange(nullptr, std::memory_order_acq_rel)->Notify();
      }
    }
  }

  void ReadLoop() {
    for (;;) {
      {
        std::lock_guard read(read_mu_);
        if (!DrainLocked()) return;
      }
      pollfd fds{fd_, POLLIN, 0};
      ::poll(&fds, 1, -1);
    }
  }

  const int fd_;
  std::atomic<rpc::Completion*> current_{nullptr};
  std::mutex read_mu_;
  std::vector<char> buf_ = std::vector<char>(4096);  // guarded by read_mu_
  std::thread reader_;
};

void BM_StatusFloorSameWait(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(kStatusResult));
  std::uint64_t id = 0;
  {
    SameWaitFloor floor(pair.fds[1]);
    CPUCounter cpu(state);
    for (auto _ : state) floor.RoundTrip(Request(rpc::kMethodStatus, "{}", id++));
  }
  ::close(pair.fds[1]);
}
BENCHMARK(BM_StatusFloorSameWait)->UseRealTime();

// The process's processor time of each Status call, and of each round trip
// of the blocking floor, kept over all the repetitions for the percentile
// lines. The floor's shows what the machine itself adds to a call now and
// then (interrupts, a virtual processor held up by its host): a call that
// spins for another thread shows as more than that.
std::vector<double> g_status_cpu, g_floor_cpu;

double ProcessCPUNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void BM_StatusCPUPerCall(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(kStatusResult));
  rpc::RPCClient client(rpc::Context{}, pair.fds[1]);
  for (auto _ : state) {
    const double before = ProcessCPUNow();
    benchmark::DoNotOptimize(client.Status());
    g_status_cpu.push_back(ProcessCPUNow() - before);
  }
}
BENCHMARK(BM_StatusCPUPerCall)->Iterations(20000)->UseRealTime();

void BM_StatusFloorCPUPerCall(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(kStatusResult));
  std::vector<char> buf(4096);
  std::uint64_t id = 0;
  for (auto _ : state) {
    const std::string request = Request(rpc::kMethodStatus, "{}", id++);
    const double before = ProcessCPUNow();
    PingPong(pair.fds[1], request, buf);
    g_floor_cpu.push_back(ProcessCPUNow() - before);
  }
  ::close(pair.fds[1]);
}
BENCHMARK(BM_StatusFloorCPUPerCall)->Iterations(20000)->UseRealTime();

// One Poll whose reply is 256 KiB of events, decoded into its records.
void BM_LargeReply(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(Events(kLargeEvents)));
  rpc::RPCClient client(rpc::Context{}, pair.fds[1]);
  CPUCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(client.poll());
  state.SetBytesProcessed(state.iterations() * 256 * 1024);
}
BENCHMARK(BM_LargeReply)->UseRealTime();

// The transport floor of the same request and reply bytes.
void BM_LargeReplyFloor(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(Events(kLargeEvents)));
  std::vector<char> buf(1 << 20);
  std::uint64_t id = 0;
  {
    CPUCounter cpu(state);
    for (auto _ : state) {
      PingPong(pair.fds[1], Request(rpc::kMethodPoll, R"({"timeout":10000})", id++), buf);
    }
  }
  state.SetBytesProcessed(state.iterations() * 256 * 1024);
  ::close(pair.fds[1]);
}
BENCHMARK(BM_LargeReplyFloor)->UseRealTime();

// How the reader's decoder was chosen: the bytes of the 256 KiB reply
// decoded whole by simdjson's DOM parser, as the reader does (0), and by the
// JSON library's fastest way, its SAX parser over the same bytes with
// handlers that keep nothing (1).
struct DiscardSAX : nlohmann::json::json_sax_t {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }
};

void BM_DecodeLargeReply(benchmark::State& state) {
  std::string bytes;
  ReplyWith(Events(kLargeEvents))(bytes, 1);
  const simdjson::padded_string padded(bytes);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    if (state.range(0) == 0) {
      benchmark::DoNotOptimize(parser.parse(padded).error());
    } else {
      DiscardSAX sax;
      benchmark::DoNotOptimize(
          nlohmann::json::sax_parse(bytes.data(), bytes.data() + bytes.size(), &sax));
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeLargeReply)->Arg(0)->Arg(1);

// Every Poll is answered at once with a batch of `range(0)` events; the
// benchmark thread is the event loop taking them from the channel.
void BM_PollEvents(benchmark::State& state) {
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(Events(static_cast<int>(state.range(0)))));
  rpc::RPCClient client(rpc::Context{}, pair.fds[1]);
  client.StartPolling();
  auto chan = client.EventChan();
  CPUCounter cpu(state);
  for (auto _ : state) benchmark::DoNotOptimize(chan->Receive());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PollEvents)->Arg(1)->Arg(1000)->UseRealTime();

// The hand-over alone: a thread puts batches of 1000 events into the event
// channel as the polling thread does, the benchmark thread takes them; the
// ring (0) beside a Channel of 10 without looking (1).
template <class Chan>
void HandOver(benchmark::State& state, Chan& chan) {
  std::vector<event::VPNStatusEvent> batch(1000);
  for (auto& e : batch) {
    e.Type = event::StatusEventType;
    e.Status = event::VPNStatus::Connected;
  }
  std::jthread sender([&] {
    while (chan.SendEach(batch.begin(), batch.end())) {
    }
  });
  {
    CPUCounter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(chan.Receive());
  }
  state.SetItemsProcessed(state.iterations());
  chan.Close();
}

void BM_EventHandOver(benchmark::State& state) {
  if (state.range(0) == 0) {
    rpc::EventChannel ring(rpc::kEventChanCapacity, rpc::kEventChanLook);
    HandOver(state, ring);
  } else {
    Channel<event::VPNStatusEvent> chan(rpc::kEventChanCapacity);
    HandOver(state, chan);
  }
}
BENCHMARK(BM_EventHandOver)->Arg(0)->Arg(1)->UseRealTime();

// Keeps the calling thread, and the threads it starts meanwhile, on the one
// processor it runs on, as `taskset -c N` would the whole program.
class OnOneCPU {
 public:
  OnOneCPU() {
    ::sched_getaffinity(0, sizeof before_, &before_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<unsigned>(std::max(::sched_getcpu(), 0)), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCPU() { ::sched_setaffinity(0, sizeof before_, &before_); }
  OnOneCPU(const OnOneCPU&) = delete;
  OnOneCPU& operator=(const OnOneCPU&) = delete;

 private:
  cpu_set_t before_;
};

// BM_PollEvents with every thread on one processor.
void BM_PollEventsOneCPU(benchmark::State& state) {
  OnOneCPU pinned;
  BM_PollEvents(state);
}
BENCHMARK(BM_PollEventsOneCPU)->Arg(1000)->UseRealTime();

// The same Polls on one processor, handed over through a Channel of 10
// whose sides sleep at once: the polling thread's loop, with that channel.
void BM_PollEventsNoLookOneCPU(benchmark::State& state) {
  OnOneCPU pinned;
  SocketPair pair;
  auto peer = StartPeer(pair.fds[0], ReplyWith(Events(static_cast<int>(state.range(0)))));
  rpc::RPCClient client(rpc::Context{}, pair.fds[1]);
  Channel<event::VPNStatusEvent> chan(rpc::kEventChanCapacity);
  // Every Poll is answered at once, so the poller always comes back to the
  // channel, and leaves once it is closed.
  std::jthread poller([&] {
    for (;;) {
      auto events = client.poll();
      if (!chan.SendEach(std::make_move_iterator(events.begin()),
                         std::make_move_iterator(events.end()))) {
        return;
      }
    }
  });
  {
    CPUCounter cpu(state);
    for (auto _ : state) benchmark::DoNotOptimize(chan.Receive());
  }
  state.SetItemsProcessed(state.iterations());
  chan.Close();
  poller.join();
}
BENCHMARK(BM_PollEventsNoLookOneCPU)->Arg(1000)->UseRealTime();

// Console output as usual, plus the medians kept for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      wall[name] = run.GetAdjustedRealTime();
      if (auto it = run.counters.find("cpu_ns"); it != run.counters.end()) cpu[name] = it->second;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
        rate[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> wall, cpu, rate;
};

void PrintRatio(const char* what, double a, double b) {
  std::printf("%s: %.0f ns / %.0f ns = %.2f x\n", what, a, b, b > 0 ? a / b : 0.0);
}

void PrintTail(const char* what, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  const std::size_t at = std::min(samples.size() - 1, samples.size() * 999 / 1000);
  std::printf("%s, 99.9th percentile / max: %.0f ns / %.0f ns\n", what, samples[at],
              samples.back());
}

}  // namespace

int main(int argc, char** argv) {
  // Repetitions interleaved at random, so that a noisy machine hits the
  // client and its floors alike; the flags given override these.
  std::vector<char*> args(argv, argv + argc);
  char repetitions[] = "--benchmark_repetitions=10";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {repetitions, interleave, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto& wall = reporter.wall;
  auto& cpu = reporter.cpu;
  const auto has = [&](const char* name) { return wall.contains(name) && cpu.contains(name); };
  if (has("BM_StatusRoundTrip") && has("BM_StatusFloorBlocking") && has("BM_StatusFloorSameWait")) {
    PrintRatio("Status round trip / faster floor (medians)", wall["BM_StatusRoundTrip"],
               std::min(wall["BM_StatusFloorBlocking"], wall["BM_StatusFloorSameWait"]));
    PrintRatio("Status CPU per round trip / blocking floor (medians)", cpu["BM_StatusRoundTrip"],
               cpu["BM_StatusFloorBlocking"]);
  }
  if (has("BM_LargeReply") && has("BM_LargeReplyFloor")) {
    PrintRatio("256 KiB reply / transport floor (medians)", wall["BM_LargeReply"],
               wall["BM_LargeReplyFloor"]);
  }
  if (reporter.rate.contains("BM_PollEvents/1000")) {
    std::printf("Events per second at 1000 per reply: %.0f\n", reporter.rate["BM_PollEvents/1000"]);
  }
  PrintTail("Status CPU per call", g_status_cpu);
  if (reporter.rate.contains("BM_PollEventsOneCPU/1000") &&
      reporter.rate.contains("BM_PollEventsNoLookOneCPU/1000")) {
    std::printf(
        "Events per second at 1000 per reply on one CPU / no-look channel on one CPU: %.0f / "
        "%.0f\n",
        reporter.rate["BM_PollEventsOneCPU/1000"], reporter.rate["BM_PollEventsNoLookOneCPU/1000"]);
  }
  PrintTail("Blocking floor CPU per call", g_floor_cpu);
  return 0;
}
