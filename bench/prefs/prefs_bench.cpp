// What the preferences cost at each start: reading "ProductVersion" and
// "ProfileData" from a real settings file, and storing a "ProductVersion"
// the file holds already (a read and no write). The argument is the sealed
// profile's size: 5,000 bytes is a usual profile, 131,072 bytes the largest
// one read back at once.
#include <cstddef>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "client/tray/vpntray/native.h"
#include "tests/support/testing/scratch_dir.h"

namespace {

// A settings file in a scratch directory with both values.
class Settings {
 public:
  explicit Settings(std::size_t sealed_size) {
    ::setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1);
    std::mt19937 gen(1);
    std::string sealed(sealed_size, '\0');
    for (auto& c : sealed) c = static_cast<char>(gen());
    setPreferenceBytes("ProfileData", sealed.data(), static_cast<std::int32_t>(sealed.size()));
    setPreferenceString("ProductVersion", "1.0.1");
  }

 private:
  const qirna::testing::ScratchDir dir_;
};

void BM_ReadProfileData(benchmark::State& state) {
  const Settings settings(static_cast<std::size_t>(state.range(0)));
  std::vector<char> buffer(131072);
  for (auto _ : state) benchmark::DoNotOptimize(getPreferenceBytes("ProfileData", buffer.data()));
}
BENCHMARK(BM_ReadProfileData)->Arg(5000)->Arg(131072)->Unit(benchmark::kMillisecond);

void BM_ReadProductVersion(benchmark::State& state) {
  const Settings settings(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(getPreferenceString("ProductVersion"));
}
BENCHMARK(BM_ReadProductVersion)->Arg(5000)->Arg(131072)->Unit(benchmark::kMillisecond);

void BM_StoreTheSameProductVersion(benchmark::State& state) {
  const Settings settings(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(setPreferenceString("ProductVersion", "1.0.1"));
}
BENCHMARK(BM_StoreTheSameProductVersion)->Arg(5000)->Arg(131072)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
