// What one packet costs the XPC stand-in's listener, which serves every
// local peer on one loop thread and one handler queue:
//   - decoding the start request, and the largest packets a peer can send:
//     as many distinct keys as fit in 64 KiB (refused after the 64th key),
//     and a whole message of 64 keys with long strings;
//   - the decoder's cost as the key count grows (64 keys to as many as fit),
//     beside
//     the decoder it replaced (a tree of nlohmann::ordered_json, which
//     searches its keys for each one it inserts) as the reference;
//   - the description of the largest whole message, which the listener's
//     handler traces for every packet, whole and as far as the trace line
//     shows it.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>

#include "stand-ins/xpc/dictionary.h"
#include "stand-ins/xpc/event.h"
#include "stand-ins/xpc/wire.h"

namespace {

using qirna::xpc::wire::kMaxKeys;
using qirna::xpc::wire::kMaxPacketSize;

// {"reply":false,"body":{"0":0,"1":0,...}} with `keys` keys.
std::string KeysPacket(std::size_t keys) {
  std::string packet = R"({"reply":false,"body":{)";
  for (std::size_t i = 0; i < keys; ++i) {
    packet += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  }
  return packet + "}}";
}

// As many keys as fit in the largest packet.
std::size_t MostKeys() {
  std::size_t keys = 0;
  std::size_t size = KeysPacket(0).size();
  while (size + (keys ? 1 : 0) + std::to_string(keys).size() + 4 <= kMaxPacketSize) {
    size += (keys ? 1 : 0) + std::to_string(keys).size() + 4;
    ++keys;
  }
  return keys;
}

// kMaxKeys keys whose strings fill the largest packet.
std::string LargeValuesPacket() {
  const std::size_t room = kMaxPacketSize - KeysPacket(kMaxKeys).size() - kMaxKeys * 2;
  std::string packet = R"({"reply":false,"body":{)";
  for (std::size_t i = 0; i < kMaxKeys; ++i) {
    const std::size_t length = room / kMaxKeys + (i == 0 ? room % kMaxKeys : 0);
    packet += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"" + std::string(length, 'x') + "\"";
  }
  return packet + "}}";
}

void Decode(benchmark::State& state, const std::string& packet) {
  for (auto _ : state) benchmark::DoNotOptimize(qirna::xpc::wire::Decode(packet));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * packet.size()));
}

void BM_DecodeStartRequest(benchmark::State& state) {
  Decode(state, R"({"reply":true,"body":{"type":1,"version":"1.0.6-git+6c1641"}})");
}
BENCHMARK(BM_DecodeStartRequest);

void BM_DecodeMostKeys(benchmark::State& state) {
  Decode(state, KeysPacket(MostKeys()));
}
BENCHMARK(BM_DecodeMostKeys)->Unit(benchmark::kMicrosecond);

void BM_DecodeLargeValues(benchmark::State& state) {
  Decode(state, LargeValuesPacket());
}
BENCHMARK(BM_DecodeLargeValues)->Unit(benchmark::kMicrosecond);

void BM_DecodeKeys(benchmark::State& state) {
  Decode(state, KeysPacket(static_cast<std::size_t>(state.range(0))));
}
BENCHMARK(BM_DecodeKeys)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(MostKeys())
    ->Unit(benchmark::kMicrosecond);

// The reference: the tree the decoder built before, keys searched on insert.
void BM_OrderedJsonTreeKeys(benchmark::State& state) {
  const std::string packet = KeysPacket(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        nlohmann::ordered_json::parse(packet.begin(), packet.end(), nullptr, false));
  }
}
BENCHMARK(BM_OrderedJsonTreeKeys)
    ->Arg(64)
    ->Arg(1024)
    ->Arg(2048)
    ->Arg(4096)
    ->Arg(MostKeys())
    ->Unit(benchmark::kMillisecond);

// Whole, and as far as a trace line shows it (513 bytes).
void BM_DescribeLargeValues(benchmark::State& state) {
  const auto packet = qirna::xpc::wire::Decode(LargeValuesPacket());
  const qirna::xpc::Event event(packet->body);
  const auto max_bytes =
      state.range(0) ? static_cast<std::size_t>(state.range(0)) : std::string::npos;
  for (auto _ : state) benchmark::DoNotOptimize(event.Description(max_bytes));
}
BENCHMARK(BM_DescribeLargeValues)->Arg(0)->Arg(513)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
