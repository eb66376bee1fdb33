// What logging costs: a call below the level (one byte comparison, no text
// form computed) and one plain-form record written to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "common/log/format.h"
#include "common/log/log.h"

namespace qirna::log {
namespace {

// A value with an expensive text form, as a profile has.
struct Expensive {
  std::string String() const {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += std::to_string(i);
    return s;
  }
};

class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY)) { detail::SetOutputForTesting(fd_, fd_, false); }
  ~DevNull() {
    detail::SetOutputForTesting(STDERR_FILENO, STDERR_FILENO, false);
    ::close(fd_);
  }

 private:
  int fd_;
};

void BM_DebugBelowLevel(benchmark::State& state) {
  DevNull out;
  SetLogLevel("info");
  const Expensive profile;
  int status = 4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(status);
    Debug("startInfo: ", profile, status);
  }
}
BENCHMARK(BM_DebugBelowLevel);

// The same loop without the call: what the loop itself costs.
void BM_EmptyLoop(benchmark::State& state) {
  int status = 4;
  for (auto _ : state) benchmark::DoNotOptimize(status);
}
BENCHMARK(BM_EmptyLoop);

void BM_InfoPlainToDevNull(benchmark::State& state) {
  DevNull out;
  SetLogLevel("info");
  int status = 4;
  for (auto _ : state) {
    benchmark::DoNotOptimize(status);
    Info("connect status: ", status);
  }
}
BENCHMARK(BM_InfoPlainToDevNull);

}  // namespace
}  // namespace qirna::log

BENCHMARK_MAIN();
