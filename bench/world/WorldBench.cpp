// Per-tick replication cost: the delta of 10,000 entities with one changed
// field, a snapshot of 10,000 entities, and applying both on a second world.
// Each benchmark reports ns and bytes per entity, heap allocations per
// iteration, and its ratio to a plain memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "multiplayer/ReplicationHelpers.h"

namespace {
// Counts allocations of the whole process, not of one benchmark, so users take the difference of
// two readings.
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Replaces the global operator. The standard array form forwards to it, so vector storage and
// new[] are counted as well.
void* operator new(std::size_t size) {
  // Relaxed order is enough because the number is only a tally and publishes no other data.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory now comes from malloc, so both replaced forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace mp_test;
using platform::io::ByteReader;
using platform::io::ByteWriter;

constexpr int kEntities = 10'000;
constexpr std::uint16_t kOwner = 1;

// World `a` is the source that gets written out; `b` receives a remote entity made from the
// metadata of each entity in `a`, so the apply benchmarks have counterparts to work on.
struct Worlds {
  TestWorld a;
  TestWorld b;
  std::vector<Entity> entities;

  Worlds() {
    platform::logging::Pipeline::Instance().SetMinimumLevel(platform::logging::Level::Warning);
    for (int i = 0; i < kEntities; ++i) {
      Entity e = a.Make(a.game.monster, std::nullopt, kOwner);
      auto& hp = a.wrapped.Get<HpComponent>(e);
      hp.Hp_SetFromGame(static_cast<float>(i % 100));
      a.wrapped.Get<NicknameComponent>(e).Nickname_SetFromGame("Monster");
      entities.push_back(e);
      b.manager.CreateRemoteNetworkedEntity(a.wrapped.Read<MetadataComponent>(e));
    }
  }
};

// Built on the first call and then shared by the benchmarks, so the setup runs once and changes
// made by one benchmark remain for the next.
Worlds& Shared() {
  static Worlds worlds;
  return worlds;
}

// Nanoseconds of one memcpy of `bytes`, averaged.
double MemcpyNs(std::size_t bytes) {
  std::vector<std::uint8_t> from(bytes, 1), to(bytes);
  constexpr int kRounds = 2000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    // Together with DoNotOptimize this makes the compiler treat the copied bytes as observed;
    // otherwise it could drop the repeated copies.
    benchmark::ClobberMemory();
  }
  auto ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return ns / kRounds;
}

// `bytes` is the size of one message, while `allocs` and `spent` are totals over the loop. With
// 100 iterations in 50 ms, one iteration takes 500,000 ns, which is 50 ns per entity.
void Report(benchmark::State& state, std::size_t bytes, std::uint64_t allocs,
            std::chrono::steady_clock::duration spent) {
  const double iterations = static_cast<double>(state.iterations());
  const double perIteration = std::chrono::duration<double, std::nano>(spent).count() / iterations;
  state.counters["ns_per_entity"] = perIteration / kEntities;
  state.counters["bytes_per_entity"] = static_cast<double>(bytes) / kEntities;
  state.counters["allocs_per_iter"] = static_cast<double>(allocs) / iterations;
  // The memcpy baseline runs only now, after the caller has taken its time and allocation
  // readings, so its own vectors do not disturb them.
  state.counters["ratio_to_memcpy"] = perIteration / MemcpyNs(bytes);
}

// The delta pass: one changed field (the level) per entity.
void WriteDelta(Worlds& w, ByteWriter& out) {
  // Assigning the mask, not OR-ing into it, drops the bits of other fields, and doing so before
  // each write gives all passes the same single bit. This loop is part of the time that
  // BM_WriteDelta measures.
  for (Entity e : w.entities) w.a.wrapped.Get<HpComponent>(e).dirtyMask = 4;
  WriteDeltaMessage<HpComponent>(w.a, out, PlayerId(kOwner));
}

void BM_WriteDelta(benchmark::State& state) {
  auto& w = Shared();
  ByteWriter out;
  // An untimed first pass keeps the buffer's initial growth out of the allocation count; Shared()
  // above likewise builds the worlds before the first reading.
  WriteDelta(w, out);
  const auto allocBefore = allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    WriteDelta(w, out);
    benchmark::DoNotOptimize(out.Data().data());
  }
  Report(state, out.Length(), allocations.load() - allocBefore,
         std::chrono::steady_clock::now() - start);
}

void BM_WriteSnapshot(benchmark::State& state) {
  auto& w = Shared();
  ByteWriter out;
  w.a.jobs.WriteSnapshot(w.a.wrapped, nullptr, out, std::nullopt);
  const auto allocBefore = allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Keeps the buffer at one snapshot, so Length() after the loop is the size of a single
    // message.
    out.Reset();
    w.a.jobs.WriteSnapshot(w.a.wrapped, nullptr, out, std::nullopt);
    benchmark::DoNotOptimize(out.Data().data());
  }
  Report(state, out.Length(), allocations.load() - allocBefore,
         std::chrono::steady_clock::now() - start);
}

void BM_ApplyDelta(benchmark::State& state) {
  auto& w = Shared();
  ByteWriter out;
  WriteDelta(w, out);
  const auto allocBefore = allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ByteReader r(out.Data());
    // Takes the leading byte off the message, so ApplyDelta starts reading at the second byte.
    r.ReadU8();
    w.b.jobs.ApplyDelta(r, PlayerId(kOwner));
  }
  Report(state, out.Length(), allocations.load() - allocBefore,
         std::chrono::steady_clock::now() - start);
}

void BM_ApplySnapshot(benchmark::State& state) {
  auto& w = Shared();
  ByteWriter out;
  w.a.jobs.WriteSnapshot(w.a.wrapped, nullptr, out, std::nullopt);
  {
    // One application before the readings start, so the loop measures repeating a snapshot that
    // `b` has already taken and leaves out first-time work.
    ByteReader warm(out.Data());
    w.b.jobs.ApplySnapshot(warm);
  }
  const auto allocBefore = allocations.load();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ByteReader r(out.Data());
    w.b.jobs.ApplySnapshot(r);
  }
  Report(state, out.Length(), allocations.load() - allocBefore,
         std::chrono::steady_clock::now() - start);
}

// The unit affects only the framework's time columns; the counters set in Report keep their own
// units.
BENCHMARK(BM_WriteDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplyDelta)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ApplySnapshot)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
