// The send-to-read path: frames the system sends on one or more processors, taken by a process
// that keeps reads waiting, beside the two copies the path cannot avoid (packet to frame buffer,
// frame buffer to the read's buffer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/machine.h"

namespace {

using qev::Bytes;

constexpr char kGuid[] = "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
constexpr char kLink[] = "\\DosDevices\\Global\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev";
constexpr ULONG kSetMediaState = 0x00220018;
constexpr int kReadsWaiting = 12;

// One machine with a started adapter, its device open and connected, and a reader thread that
// keeps reads waiting.
struct Rig {
    std::unique_ptr<qev::Machine> machine;
    qev::AdapterId adapter = 0;
    qev::FileHandle handle = 0;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<int> outstanding{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> deliveredBytes{0};

    Rig() {
        qev::MachineOptions options;
        options.processors = 4;
        options.on_violation = qev::VerifierAction::Abort;
        options.record_allocation_stacks = false;
        machine = std::make_unique<qev::Machine>(options);
        if (machine->LoadDriver(QEV_DRIVER_IMAGE) != STATUS_SUCCESS) {
            std::abort();
        }
        qev::Registry registry;
        registry["MiniportName"] = qev::RegistryValue::String(kGuid);
        adapter = machine->AddAdapter(kGuid, registry);
        if (machine->StartAdapter(adapter) != NDIS_STATUS_SUCCESS ||
            machine->Open(kLink, qev::Identity::Administrator, &handle) != STATUS_SUCCESS ||
            machine->DeviceControl(handle, kSetMediaState, {1, 0, 0, 0}, 0).status !=
                STATUS_SUCCESS) {
            std::abort();
        }
        reader = std::thread([this] {
            auto done = [this](const qev::Completion& c) {
                if (c.status == STATUS_SUCCESS) {
                    delivered.fetch_add(1, std::memory_order_relaxed);
                    deliveredBytes.fetch_add(c.information, std::memory_order_relaxed);
                }
                outstanding.fetch_sub(1, std::memory_order_release);
            };
            while (!stop.load(std::memory_order_acquire)) {
                if (outstanding.load(std::memory_order_acquire) < kReadsWaiting) {
                    outstanding.fetch_add(1, std::memory_order_relaxed);
                    machine->ReadAsync(handle, 1514, done);
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    ~Rig() {
        stop = true;
        reader.join();
        machine->Close(handle);
        machine->HaltAdapter(adapter);
        machine->UnloadDriver();
        if (machine->LiveBlocks() != 0 || !machine->Violations().empty()) {
            std::abort();
        }
    }
};

Rig* rig = nullptr;

Bytes FrameOf(size_t length) {
    Bytes frame(length, 0x5A);
    const uint8_t header[14] = {0x02, 0,    0,    0,    0,    7,    0x00,
                                0xFF, 0x0A, 0x1B, 0x2C, 0x3D, 0x88, 0xB5};
    memcpy(frame.data(), header, sizeof(header));
    return frame;
}

void BM_SendToRead(benchmark::State& state) {
    const size_t length = size_t(state.range(0));
    if (state.thread_index() == 0) {
        rig = new Rig();
    }
    qev::Packet packet(qev::PacketSpec::Frame(FrameOf(length)));
    uint64_t deliveredBefore = 0;
    if (state.thread_index() == 0) {
        deliveredBefore = rig->delivered.load();
    }
    for (auto _ : state) {
        rig->machine->Send(rig->adapter, packet, DISPATCH_LEVEL);
    }
    if (state.thread_index() == 0) {
        uint64_t delivered = rig->delivered.load() - deliveredBefore;
        state.counters["delivered/s"] =
            benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
        state.counters["bytes/s"] =
            benchmark::Counter(double(delivered * length), benchmark::Counter::kIsRate);
        state.counters["delivered%"] =
            100.0 * double(delivered) / double(state.iterations() * state.threads());
        delete rig;
        rig = nullptr;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * length));
}
BENCHMARK(BM_SendToRead)->Arg(60)->Arg(1514)->Threads(1)->Threads(4)->UseRealTime();

// The baseline: only the copy from the packet into a frame buffer and the copy from there into
// the read's buffer.
void BM_CopyBaseline(benchmark::State& state) {
    const size_t length = size_t(state.range(0));
    Bytes packet = FrameOf(length);
    std::vector<uint8_t> frameBuffer(length + 4), readBuffer(1514);
    for (auto _ : state) {
        memcpy(frameBuffer.data() + 4, packet.data(), length);
        benchmark::ClobberMemory();
        memcpy(readBuffer.data(), frameBuffer.data() + 4, length);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * length));
}
BENCHMARK(BM_CopyBaseline)->Arg(60)->Arg(1514)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
