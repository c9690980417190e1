// The send-to-read path: frames the system sends on one or more processors, taken by a process
// that keeps reads waiting, beside the two copies the path cannot avoid (packet to frame buffer,
// frame buffer to the read's buffer) and beside a floor written to the least the design does
// per frame; and the same path through the Windows build's x64 qev.sys run under the emulation.
// The ratios of the path to both, and of the image to the driver compiled here, are printed at
// the end of the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/machine.h"
#include "platform/src/image/image_call.h"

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
    // Reads delivered, counted by the thread that completed them on a line of its own, so that
    // the count passes no line between the sending processors; summed when asked.
    struct alignas(64) Delivered {
        std::atomic<uint64_t> count{0};
    };
    static constexpr int kCountedThreads = 64;
    Delivered delivered[kCountedThreads];
    uint64_t DeliveredSoFar() const {
        uint64_t sum = 0;
        for (const Delivered& d : delivered) {
            sum += d.count.load(std::memory_order_relaxed);
        }
        return sum;
    }

    explicit Rig(const char* driver) {
        qev::MachineOptions options;
        options.processors = 4;
        options.on_violation = qev::VerifierAction::Abort;
        options.record_allocation_stacks = false;
        machine = std::make_unique<qev::Machine>(options);
        if (machine->LoadDriver(driver) != STATUS_SUCCESS) {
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

// One machine runs at a time: the rig of the driver the next benchmark drives, made in its setup
// (before its threads start) when the last one drove the other.
enum class Driver { kCompiledHere, kImageX64 };
Rig* rig = nullptr;
Driver rig_driver = Driver::kCompiledHere;

// Why the image cannot run here, or empty.
std::string ImageMissing() {
    if (!qev::image::kImageRunsInThisBuild) {
        return "a sanitizer build does not run the x64 image";
    }
    if (FILE* image = fopen(QEV_WINDOWS_X64_IMAGE, "rb")) {
        fclose(image);
        return "";
    }
    return std::string("the x64 qev.sys is not built (") + QEV_WINDOWS_X64_IMAGE +
           "): scripts/test.sh --only windows builds it";
}

void UseDriver(Driver driver) {
    if (rig != nullptr && rig_driver == driver) {
        return;
    }
    delete rig;
    rig = nullptr;
    rig = new Rig(driver == Driver::kImageX64 ? QEV_WINDOWS_X64_IMAGE : QEV_DRIVER_IMAGE);
    rig_driver = driver;
}
void DriverCompiledHere(const benchmark::State&) {
    UseDriver(Driver::kCompiledHere);
}
void DriverImageX64(const benchmark::State&) {
    if (ImageMissing().empty()) {
        UseDriver(Driver::kImageX64);
    }
}

// The calling benchmark thread's counter of delivered reads.
thread_local std::atomic<uint64_t>* t_delivered = nullptr;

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
void SendToRead(benchmark::State& state) {
    const size_t length = size_t(state.range(0));
    qev::Packet packet(qev::PacketSpec::Frame(FrameOf(length)));
    t_delivered = &rig->delivered[state.thread_index() % Rig::kCountedThreads].count;
    auto done = [](const qev::Completion& c) {
        if (c.status == STATUS_SUCCESS) {
            // Only this thread writes its counter: a load and a store, no locked instruction.
            t_delivered->store(t_delivered->load(std::memory_order_relaxed) + 1,
                               std::memory_order_relaxed);
        }
    };
    uint64_t before = rig->DeliveredSoFar();
    for (auto _ : state) {
        rig->machine->ReadAsync(rig->handle, 1514, done);
        rig->machine->Send(rig->adapter, packet, DISPATCH_LEVEL);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * length));
    if (state.thread_index() == 0) {
        // Other threads may still be finishing their last frame; the share is for reference.
        state.counters["delivered%"] = 100.0 * double(rig->DeliveredSoFar() - before) /
                                       double(state.iterations() * state.threads());
    }
}
void BM_SendToRead(benchmark::State& state) {
    SendToRead(state);
}
BENCHMARK(BM_SendToRead)
    ->Setup(DriverCompiledHere)
    ->Arg(60)
    ->Arg(1514)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// The same through the x64 image: each call into it on its own stack, each service it calls
// through a boundary.
void BM_SendToReadImageX64(benchmark::State& state) {
    const std::string missing = ImageMissing();
    if (!missing.empty()) {
        state.SkipWithError(missing.c_str());
        return;
    }
    SendToRead(state);
}
BENCHMARK(BM_SendToReadImageX64)
    ->Setup(DriverImageX64)
    ->Arg(60)
    ->Arg(1514)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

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

// The design's floor per frame, with nothing of the emulation: a request block from a free
// list, the cancel routine set and taken back, the queue lock taken three times, one pool block
// allocated and freed, the two copies, a completion callback, and the two tables that the
// verifier must keep (requests and pool blocks) under a mutex.
class SpinLock {
  public:
    void Lock() {
        while (held_.exchange(true, std::memory_order_acquire)) {
            while (held_.load(std::memory_order_relaxed)) {
            }
        }
    }
    void Unlock() { held_.store(false, std::memory_order_release); }

  private:
    std::atomic<bool> held_{false};
};

struct FloorRequest {
    uint64_t id = 0;
    std::atomic<void*> cancel_routine{nullptr};
    uint8_t buffer[1514];
    size_t information = 0;
    std::function<void(FloorRequest&)> done;
};

void FloorCancel(FloorRequest&) {}

void BM_DesignFloor(benchmark::State& state) {
    const size_t length = size_t(state.range(0));
    Bytes packet = FrameOf(length);
    std::vector<std::unique_ptr<FloorRequest>> blocks;
    std::vector<FloorRequest*> free_list;
    for (int i = 0; i < 16; ++i) {
        blocks.push_back(std::make_unique<FloorRequest>());
        free_list.push_back(blocks.back().get());
    }
    std::mutex tables_mu;
    std::unordered_map<uint64_t, FloorRequest*> requests;
    std::unordered_map<void*, size_t> pool_blocks;
    SpinLock queue_lock;
    std::vector<FloorRequest*> read_queue;
    read_queue.reserve(16);
    size_t frames_waiting = 0;
    uint64_t next_id = 1;
    uint64_t delivered = 0;
    for (auto _ : state) {
        // The read: a block, its id tracked, queued with its cancel routine.
        FloorRequest* read = free_list.back();
        free_list.pop_back();
        read->id = next_id++;
        read->done = [&delivered](FloorRequest& r) { delivered += r.information != 0; };
        {
            std::lock_guard<std::mutex> lock(tables_mu);
            requests.emplace(read->id, read);
        }
        queue_lock.Lock();
        read->cancel_routine.exchange(reinterpret_cast<void*>(&FloorCancel));
        read_queue.push_back(read);
        queue_lock.Unlock();
        // The send: a frame buffer from the pool, the first copy, paired with the read.
        void* frame = malloc(length + 4);
        {
            std::lock_guard<std::mutex> lock(tables_mu);
            pool_blocks.emplace(frame, length + 4);
        }
        memcpy(static_cast<uint8_t*>(frame) + 4, packet.data(), length);
        queue_lock.Lock();
        FloorRequest* taken = read_queue.back();
        read_queue.pop_back();
        taken->cancel_routine.exchange(nullptr);
        queue_lock.Unlock();
        // The second copy, the frame buffer back to the pool, the completion.
        memcpy(taken->buffer, static_cast<uint8_t*>(frame) + 4, length);
        taken->information = length;
        {
            std::lock_guard<std::mutex> lock(tables_mu);
            pool_blocks.erase(frame);
        }
        free(frame);
        queue_lock.Lock();
        benchmark::DoNotOptimize(frames_waiting += read_queue.size());
        queue_lock.Unlock();
        {
            std::lock_guard<std::mutex> lock(tables_mu);
            requests.erase(taken->id);
        }
        taken->done(*taken);
        free_list.push_back(taken);
        benchmark::ClobberMemory();
    }
    if (delivered != uint64_t(state.iterations())) {
        state.SkipWithError("the floor lost a frame");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(int64_t(state.iterations() * length));
}
BENCHMARK(BM_DesignFloor)->Arg(60)->Arg(1514)->UseRealTime();

// Prints the path's frames per second as a share of the floor's and of the copies', for each
// size and thread count measured in this run. With repetitions, each benchmark counts with the
// median of its repetitions (its median aggregate, when only aggregates are reported), so that
// one disturbed repetition on a shared machine does not make the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it == run.counters.end()) {
                continue;
            }
            if (run.run_type == Run::RT_Iteration) {
                repetitions_[run.benchmark_name()].push_back(it->second.value);
            } else if (run.aggregate_name == "median") {
                medians_[run.run_name.str()] = it->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        printf("\nRatios (frames per second) in this run:\n");
        for (const char* size : {"60", "1514"}) {
            const std::string path1 = Name("BM_SendToRead", size, 1);
            const std::string path4 = Name("BM_SendToRead", size, 4);
            Print("send to read / design floor", size, path1,
                  std::string("BM_DesignFloor/") + size + "/real_time");
            Print("send to read / copy baseline", size, path1, Name("BM_CopyBaseline", size, 1));
            Print("four senders / one sender", size, path4, path1);
            Print("x64 image / compiled here", size, Name("BM_SendToReadImageX64", size, 1), path1);
            Print("x64 image / compiled here, 4", size, Name("BM_SendToReadImageX64", size, 4),
                  path4);
        }
    }

  private:
    static std::string Name(const char* benchmark, const char* size, int threads) {
        return std::string(benchmark) + "/" + size +
               "/real_time/threads:" + std::to_string(threads);
    }
    // The benchmark's frames per second, or 0 when it did not run.
    double Rate(const std::string& name) const {
        auto median = medians_.find(name);
        if (median != medians_.end()) {
            return median->second;
        }
        auto it = repetitions_.find(name);
        if (it == repetitions_.end() || it->second.empty()) {
            return 0;
        }
        std::vector<double> rates = it->second;
        std::sort(rates.begin(), rates.end());
        const size_t n = rates.size();
        return n % 2 == 1 ? rates[n / 2] : (rates[n / 2 - 1] + rates[n / 2]) / 2;
    }
    void Print(const char* what, const char* size, const std::string& a, const std::string& b) {
        const double x = Rate(a);
        const double y = Rate(b);
        if (x > 0 && y > 0) {
            printf("  %-30s %4s bytes: %.3f\n", what, size, x / y);
        }
    }
    std::map<std::string, std::vector<double>> repetitions_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    delete rig;
    benchmark::Shutdown();
    return 0;
}
