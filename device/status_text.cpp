// The one-line status text: state letters, the last error, the open count, the counters and the
// fill of the three queues. A snapshot read without locks.
#include <ndis.h>
#include <ntstrsafe.h>

#include "device/control_device.h"
#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/ring_queue.h"

namespace {

constexpr ULONG kStatusFormatFlags = STRSAFE_IGNORE_NULLS | STRSAFE_FILL_BEHIND_NULL;

struct QueueFill {
    LONG Count;
    LONG HighWater;
};

QueueFill ReadFill(const RingQueue* queue) {
    if (queue == NULL) {
        return {0, 0};
    }
    return {LONG(ReadULongNoFence(&queue->Count)), LONG(ReadULongNoFence(&queue->HighWater))};
}

// Counters are u32 but shown as signed decimals.
LONG Shown(const ULONG* counter) {
    return LONG(ReadULongNoFence(counter));
}

}  // namespace

NTSTATUS FormatStatusText(Adapter* adapter, char* buffer, ULONG length) {
    const ControlDeviceState* device = &adapter->ControlDeviceState;
    char state[5];
    state[0] = ReadUCharNoFence(&adapter->Active) != 0 ? 'A' : 'a';
    state[1] = ReadUCharNoFence(&device->DeviceReady) != 0 ? 'T' : 't';
    state[2] = char(ReadUCharNoFence(&adapter->PowerStateChar));
    // The media policy, not the current media state.
    state[3] = ReadUCharNoFence(&adapter->MediaAlwaysConnected) != 0 ? 'C' : 'c';
    state[4] = '\0';

    const char* fileText = LastErrorFileText();
    QueueFill reads = ReadFill(device->ReadQueue);
    QueueFill frames = ReadFill(device->FrameQueue);
    QueueFill injected = ReadFill(device->InjectQueue);

    return RtlStringCbPrintfExA(
        buffer, length, NULL, NULL, kStatusFormatFlags,
        "State=%s Err=[%s/%d] #O=%d Tx=[%d,%d] Rx=[%d,%d] IrpQ=[%d,%d,%d] PktQ=[%d,%d,%d] "
        "InjQ=[%d,%d,%d]",
        state, fileText, LONG(LastErrorSiteNumber()), Shown(&device->OpenCount),
        Shown(&adapter->TxOk), Shown(&adapter->TxErrors), Shown(&adapter->RxOk),
        Shown(&adapter->RxErrors), reads.Count, reads.HighWater, LONG(kReadQueueCapacity),
        frames.Count, frames.HighWater, LONG(kFrameQueueCapacity), injected.Count,
        injected.HighWater, LONG(kInjectQueueCapacity));
}
