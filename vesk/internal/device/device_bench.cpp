// Frames per second from one receiver's spectrum queue through the single writer into a
// connection that discards them, with 1024-byte rows (1042-byte frames). "allocs/frame" counts
// the heap allocations made on the session's own tasks per frame delivered; the rows the bench
// itself makes are not counted.

#include <benchmark/benchmark.h>

// The counting allocator below replaces the global operator new and delete with malloc and free
// as a pair; the compiler, which pairs operator new with operator delete, would call that a
// mismatch wherever it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <new>

#include "vesk/internal/client/user/dataHandler/test_support.hpp"
#include "vesk/internal/device/device.hpp"

namespace {

std::atomic<uint64_t> sessionAllocs{0};
thread_local bool benchThread = false;

// Counts each delivered frame and keeps nothing.
class discardingConn final : public vesk::device::link::Connection {
 public:
  common::Status Close() override { return common::Ok(); }
  void Interrupt() override {}
  common::Result<vesk::device::link::Message> NextReader() override {
    return common::Fail(common::Error("no messages"));
  }
  common::Status WriteMessage(vesk::device::outbox::MessageType, std::string_view data) override {
    bytes.fetch_add(data.size(), std::memory_order_relaxed);
    frames.fetch_add(1, std::memory_order_release);
    return common::Ok();
  }
  std::atomic<uint64_t> frames{0};
  std::atomic<uint64_t> bytes{0};
};

void BM_ForwardSpectrumFrames(benchmark::State& state) {
  benchThread = true;
  vesk::client::user::dataHandler::testing::Fixture f(1);
  discardingConn conn;
  vesk::device::TaskQueue tasks(vesk::cloudCommands::kTaskQueueSize);
  vesk::device::outbox::Outbox outbox;
  auto device = vesk::device::New(conn, outbox, tasks, f.storage);
  auto [ctx, cancel] = common::WithCancel(common::Context());
  device->Start(ctx);
  auto& rows = f.channels[0].rx->SpectrumChannel();
  const vesk::device::streams::Bytes row(1024, 0x5a);
  uint64_t sent = 0;
  const uint64_t allocsBefore = sessionAllocs.load();
  for (auto _ : state) {
    if (!rows.Send(ctx, row)) state.SkipWithError("queue closed");
    ++sent;
  }
  while (conn.frames.load(std::memory_order_acquire) < sent) std::this_thread::yield();
  const uint64_t allocs = sessionAllocs.load() - allocsBefore;
  cancel();
  device.reset();
  state.SetItemsProcessed(static_cast<int64_t>(sent));
  state.SetBytesProcessed(static_cast<int64_t>(conn.bytes.load()));
  state.counters["allocs/frame"] = static_cast<double>(allocs) / static_cast<double>(sent);
}
BENCHMARK(BM_ForwardSpectrumFrames)->UseRealTime();

}  // namespace

void* operator new(size_t size) {
  if (!benchThread) sessionAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
