// The game components' own codecs, without the world: what the delta and
// snapshot jobs spend per component once they hold it. 10,000 components of
// each kind; a delta of the fields a moving character changes every tick.
#include <benchmark/benchmark.h>

#include <vector>

#include "platform/io/ByteReader.h"
#include "platform/io/ByteWriter.h"
#include "talvor/common/CharacterComponents.h"
#include "talvor/common/RoomComponent.h"

namespace {

using platform::io::ByteReader;
using platform::io::ByteWriter;
using talvor::HpComponent;
using talvor::MainCharacterComponent;
using talvor::RoomComponent;
using talvor::TransformComponent;

constexpr int kComponents = 10'000;

// Builds kComponents default-constructed elements and hands each to fill with its index, so the
// contents depend only on the index and repeat from run to run.
template <class T>
std::vector<T> Made(void (*fill)(T&, int)) {
  std::vector<T> all(kComponents);
  for (int i = 0; i < kComponents; ++i) fill(all[static_cast<std::size_t>(i)], i);
  return all;
}

void Moving(MainCharacterComponent& c, int i) {
  c.PlayerId_SetFromGame(multiplayer::PlayerId(static_cast<std::uint16_t>(i)));
  // The remainder spreads x over 1 to 7, so neighbours differ: i = 9 gives 1 + 2 = 3.
  c.Velocity_SetFromGame({1.0f + static_cast<float>(i % 7), 0, 2});
  c.MoveSpeedLevel_SetFromGame(talvor::MoveSpeedLevel::Run);
  c.InJump_SetFromGame(i % 2 == 0);
  c.TurnInplaceRemainAngle_SetFromGame(static_cast<float>(i % 90));
  c.CharacterNickname_SetFromGame(std::string("hero"));
}
void Hurt(HpComponent& c, int i) {
  c.Hp_SetFromGame(static_cast<float>(i % 100));
  c.HpMultiplier_SetFromGame(1.0f);
}
void Placed(TransformComponent& c, int i) {
  c.Position_SetFromGame({static_cast<float>(i), 1, 2});
  c.Rotation_SetFromGame({0, static_cast<float>(i % 360), 0});
}
void Ruled(RoomComponent& c, int i) {
  c.LevelId_SetFromGame(i % 5);
  c.ChatEnabled_SetFromGame(true);
}

// kIsRate divides the count by elapsed seconds and kInvert flips the result, so the stored value
// is seconds per component: 100 iterations over 10,000 components in 0.01 s give 1e-8, which is 10
// ns.
void PerComponent(benchmark::State& state) {
  state.counters["ns_per_component"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kComponents,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

template <class T>
void BM_WriteDelta(benchmark::State& state, void (*fill)(T&, int)) {
  const auto all = Made<T>(fill);
  ByteWriter out;
  for (auto _ : state) {
    // Without the reset, the output of successive iterations would pile up in one buffer.
    out.Reset();
    for (const auto& c : all) c.WriteDelta(out);
    benchmark::DoNotOptimize(out.Data().data());
  }
  PerComponent(state);
}

// Encodes once before the timed loop, so only decoding is measured.
template <class T>
void BM_ReadDelta(benchmark::State& state, void (*fill)(T&, int)) {
  const auto all = Made<T>(fill);
  ByteWriter out;
  for (const auto& c : all) c.WriteDelta(out);
  std::vector<T> into(kComponents);
  for (auto _ : state) {
    // A fresh reader per iteration starts again at the first byte. The deltas lie back to back,
    // and `into` has as many elements as `all`, so the n-th read meets the n-th write.
    ByteReader in(out.Data().data(), out.Length());
    for (auto& c : into) c.ReadDelta(in);
    benchmark::DoNotOptimize(into.data());
  }
  PerComponent(state);
}

// Times encoding and decoding together, so its figure is a round trip and does not compare
// directly with the delta benchmarks.
template <class T>
void BM_Snapshot(benchmark::State& state, void (*fill)(T&, int)) {
  const auto all = Made<T>(fill);
  ByteWriter out;
  std::vector<T> into(kComponents);
  for (auto _ : state) {
    out.Reset();
    for (const auto& c : all) c.Serialize(out);
    ByteReader in(out.Data().data(), out.Length());
    // Resetting to T{} makes each decode start from a default component instead of the previous
    // iteration's result; the cost of the reset is part of the measured time.
    for (auto& c : into) c = T{}, c.Deserialize(in);
    benchmark::DoNotOptimize(into.data());
  }
  PerComponent(state);
}

// T is deduced from the function pointer, so the fill function alone selects the component type;
// the second argument only names the case.
BENCHMARK_CAPTURE(BM_WriteDelta, MainCharacter, &Moving);
BENCHMARK_CAPTURE(BM_ReadDelta, MainCharacter, &Moving);
BENCHMARK_CAPTURE(BM_Snapshot, MainCharacter, &Moving);
BENCHMARK_CAPTURE(BM_WriteDelta, Hp, &Hurt);
BENCHMARK_CAPTURE(BM_ReadDelta, Hp, &Hurt);
BENCHMARK_CAPTURE(BM_WriteDelta, Transform, &Placed);
BENCHMARK_CAPTURE(BM_ReadDelta, Transform, &Placed);
BENCHMARK_CAPTURE(BM_WriteDelta, Room, &Ruled);
BENCHMARK_CAPTURE(BM_ReadDelta, Room, &Ruled);

}  // namespace
