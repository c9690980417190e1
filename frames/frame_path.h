// The frame path: captured frames and their delivery to reads, waiting reads, writes and
// receive indication, the injection queue, and the mode filters on transmitted frames.
#pragma once

#include <ndis.h>

struct Adapter;

// One frame: a length word, then the frame's bytes. Bit 31 of the word asks for the frame to be
// delivered without its Ethernet header.
struct FrameBuffer {
    ULONG LengthWord;
    UCHAR FrameBytes[1];
};
constexpr ULONG StripHeaderFlag = 0x80000000u;
constexpr ULONG kFrameLengthMask = 0x7FFFFFFFu;
constexpr ULONG kFrameBufferHeaderBytes = sizeof(ULONG);
static_assert(offsetof(FrameBuffer, FrameBytes) == kFrameBufferHeaderBytes);

constexpr ULONG kMinimumFrameLength = 14;
constexpr ULONG kMaximumFrameLength = 65535;

inline ULONG FrameLength(const FrameBuffer* frame) {
    return frame->LengthWord & kFrameLengthMask;
}
// The length a frame buffer was allocated with, and must be freed with.
inline ULONG FrameBufferBytes(const FrameBuffer* frame) {
    return FrameLength(frame) + kFrameBufferHeaderBytes;
}
// Frame buffers come straight from the pool, and go back to it the same way.
inline VOID FreeFrameBuffer(FrameBuffer* frame) {
    NdisFreeMemory(frame, FrameBufferBytes(frame), 0);
}

// Send handler
NDIS_STATUS NTAPI CaptureOutboundFrame(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                       UINT Flags);
NTSTATUS CompleteReadWithFrame(PIRP Irp, FrameBuffer* frame, CCHAR priorityBoost);

// Hands queued frames to waiting reads, pass by pass, while both queues hold something and the
// adapter is active and ready.
VOID PairFramesWithReads(Adapter* adapter, CCHAR priorityBoost);

// Reads
NTSTATUS QueueRead(Adapter* adapter, PIRP Irp);
// With QueueLock held: takes the oldest waiting read whose cancel routine can still be taken
// back off ReadQueue. A read whose cancellation has begun stays queued for CancelRead.
PIRP TakeOldestUncancelledRead(Adapter* adapter);
VOID NTAPI CancelRead(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID FlushQueues(Adapter* adapter);
// The file's last handle is gone: from here on the file takes no read (a read is the only
// request that waits), and its waiting reads complete as cancelled. A read whose cancellation
// has begun is left to CancelRead, which completes it without waiting for anything.
VOID CleanUpReadsOfFile(Adapter* adapter, PFILE_OBJECT file);

// Writes and receive indication
NTSTATUS IndicateWrittenFrame(Adapter* adapter, PIRP Irp);
VOID IndicateReceivedFrame(Adapter* adapter, const UCHAR* frame, ULONG length);

// Injection
VOID InjectFrame(Adapter* adapter, const UCHAR* frame, ULONG length);
VOID NTAPI InjectDpcRoutine(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1,
                            PVOID SystemArgument2);

// Filters: TRUE when the frame passes to the process, FALSE when it is dropped.
BOOLEAN FilterOutboundFrame(Adapter* adapter, FrameBuffer* frame);
