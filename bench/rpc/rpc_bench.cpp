// The management RPC client's costs: a Status round trip against an
// in-process peer on a UNIX-domain socket pair, beside the floor of a plain
// write/read ping-pong of the same bytes with the same peer; and events per
// second from Poll replies through the event channel to a reader. Prints the
// medians' ratio at the end.
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "client/vpnctk/rpc/client.h"

namespace {

using namespace qirna;

// The peer: for every request line it answers the id it finds with the
// reply that `reply` makes. Ends when the other side closes.
template <class MakeReply>
std::thread StartPeer(int fd, MakeReply reply) {
  return std::thread([fd, reply] {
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

void StatusReply(std::string& out, std::uint64_t id) {
  out += "{\"id\":";
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
  out += ",\"result\":{\"status\":3},\"error\":null}\n";
}

void BM_StatusRoundTrip(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread peer = StartPeer(fds[0], StatusReply);
  {
    rpc::RPCClient client(rpc::Context{}, fds[1]);
    for (auto _ : state) benchmark::DoNotOptimize(client.Status());
  }
  peer.join();
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// The same request and reply bytes by plain write and read.
void BM_PingPongFloor(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread peer = StartPeer(fds[0], StatusReply);
  const std::string request = "{\"method\":\"VPNServiceProxy.Status\",\"params\":[{}],\"id\":0}\n";
  char buf[4096];
  for (auto _ : state) {
    ::send(fds[1], request.data(), request.size(), MSG_NOSIGNAL);
    for (ssize_t n; (n = ::read(fds[1], buf, sizeof buf)) > 0;) {
      if (buf[n - 1] == '\n') break;
    }
  }
  ::close(fds[1]);
  peer.join();
}
BENCHMARK(BM_PingPongFloor)->UseRealTime();

// Every Poll is answered at once with a batch of `range(0)` events; the
// benchmark thread is the event loop taking them from the channel.
void BM_PollEvents(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  std::string events = "{\"events\":[";
  for (int i = 0; i < batch; ++i) {
    if (i > 0) events += ',';
    events +=
        R"({"time":1700000000000000000,"type":"status","fatal":false,"error":null,"status":4})";
  }
  events += "]}";
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::thread peer = StartPeer(fds[0], [events](std::string& out, std::uint64_t id) {
    out += "{\"id\":" + std::to_string(id) + ",\"result\":" + events + ",\"error\":null}\n";
  });
  {
    rpc::RPCClient client(rpc::Context{}, fds[1]);
    client.StartPolling();
    auto chan = client.EventChan();
    for (auto _ : state) benchmark::DoNotOptimize(chan->Receive());
    state.SetItemsProcessed(state.iterations());
  }
  peer.join();
}
BENCHMARK(BM_PollEvents)->Arg(1)->Arg(10)->UseRealTime();

// Console output as usual, plus the medians kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto rt = reporter.medians.find("BM_StatusRoundTrip");
  const auto floor = reporter.medians.find("BM_PingPongFloor");
  if (rt != reporter.medians.end() && floor != reporter.medians.end() && floor->second > 0) {
    std::printf("Status round trip / ping-pong floor (medians): %.0f ns / %.0f ns = %.2fx\n",
                rt->second, floor->second, rt->second / floor->second);
  }
  benchmark::Shutdown();
  return 0;
}
