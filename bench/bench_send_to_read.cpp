// The send-to-read path: frames the system sends on one or more processors, taken by a process
// that keeps reads waiting, beside the two copies the path cannot avoid (packet to frame buffer,
// frame buffer to the read's buffer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/machine.h"

namespace {

using qev::Bytes;

constexpr char kGuid[] = "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
constexpr char kLink[] = "\\DosDevices\\Global\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev";
constexpr ULONG kSetMediaState = 0x00220018;

// One machine with a started adapter and its device open and connected, for the whole run.
struct Rig {
    std::unique_ptr<qev::Machine> machine;
    qev::AdapterId adapter = 0;
    qev::FileHandle handle = 0;
    std::atomic<uint64_t> delivered{0};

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
    }
    ~Rig() {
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

// Each sending processor keeps one read waiting ahead of its frame, as a reading process does;
// the frame is paired with the oldest waiting read inside the send. One iteration is one frame
// sent by the system and delivered to the process.
void BM_SendToRead(benchmark::State& state) {
    const size_t length = size_t(state.range(0));
    qev::Packet packet(qev::PacketSpec::Frame(FrameOf(length)));
    auto done = [](const qev::Completion& c) {
        if (c.status == STATUS_SUCCESS) {
            rig->delivered.fetch_add(1, std::memory_order_relaxed);
        }
    };
    uint64_t before = rig->delivered.load();
    for (auto _ : state) {
        rig->machine->ReadAsync(rig->handle, 1514, done);
        rig->machine->Send(rig->adapter, packet, DISPATCH_LEVEL);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * length));
    if (state.thread_index() == 0) {
        // Other threads may still be finishing their last frame; the share is for reference.
        state.counters["delivered%"] = 100.0 * double(rig->delivered.load() - before) /
                                       double(state.iterations() * state.threads());
    }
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rig = new Rig();
    benchmark::RunSpecifiedBenchmarks();
    delete rig;
    benchmark::Shutdown();
    return 0;
}
