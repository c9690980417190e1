// The per-adapter record. NDIS holds it as the adapter context; the control device reaches it
// through the adapter directory. Fields stand in their fixed order and widths; the record is
// allocated zero-filled, so everything starts as zero unless initialization says otherwise.
#pragma once

#include <ndis.h>

#include "driver/directory.h"
#include "frames/ring_queue.h"

constexpr ULONG kFrameQueueCapacity = 64;
constexpr ULONG kReadQueueCapacity = 16;
constexpr ULONG kInjectQueueCapacity = 16;

constexpr ULONG kMacLength = 6;
constexpr ULONG kEthernetHeaderLength = 14;
constexpr ULONG kMulticastListEntries = 32;
constexpr ULONG kMulticastListBytes = kMulticastListEntries * kMacLength;  // 192
constexpr ULONG kDhcpExtraOptionsCapacity = 256;

// The control device and the queues behind it: the last part of the record, cleared whole when
// the device is created.
struct ControlDeviceState {
    RingQueue* FrameQueue;
    RingQueue* ReadQueue;
    PDEVICE_OBJECT DeviceObject;  // key in the adapter directory; kept through teardown
    NDIS_HANDLE DeviceHandle;
    ULONG DeviceOpen;      // a 32-bit word, unlike the other flags
    KSPIN_LOCK QueueLock;  // FrameQueue and ReadQueue together
    KIRQL QueueLockIrql;
    BusyWaitLock OpenCloseLock;
    UCHAR Halting;
    PCHAR DeviceNameBuffer;  // 80 bytes
    UNICODE_STRING SymbolicLinkName;
    UCHAR SymbolicLinkAllocated;
    ULONG OpenCount;
    UCHAR DeviceReady;
    UCHAR InjectDpcInitialized;
    KDPC InjectDpc;
    KSPIN_LOCK InjectLock;
    KIRQL InjectLockIrql;
    RingQueue* InjectQueue;
    // Work in progress on the adapter, so that halt frees nothing that is still in use: bit 0 is
    // set once the rundown has begun, the rest counts references in twos.
    LONG Rundown;
    // Closes since the device was created. A send queues its frame only if no close came since it
    // found the device open, so that no frame of a closed handle reaches the next one.
    LONG CloseCount;
};

struct Adapter {
    // Identity, NDIS bookkeeping and statistics
    ANSI_STRING Name;
    UCHAR MacAddress[kMacLength];
    UCHAR Active;
    NDIS_HANDLE MiniportHandle;
    ULONG RxOk;
    ULONG TxOk;
    ULONG RxErrors;
    ULONG TxErrors;
    ULONG Medium;
    ULONG Lookahead;
    ULONG Mtu;
    UCHAR MediaAlwaysConnected;
    UCHAR MediaConnected;
    UCHAR PowerStateChar;

    // Routed mode and DHCP server settings (all in network order unless noted)
    UCHAR RoutedMode;
    ULONG RoutedLocalIp;
    ULONG RoutedRemoteNet;
    ULONG RoutedRemoteMask;
    UCHAR RoutedOutboundHeader[kEthernetHeaderLength];
    UCHAR RoutedInboundHeaderV4[kEthernetHeaderLength];
    UCHAR RoutedInboundHeaderV6[kEthernetHeaderLength];
    UCHAR BroadcastMac[kMacLength];
    UCHAR DhcpEnabled;
    ULONG DhcpClientIp;
    ULONG DhcpNetmask;
    ULONG DhcpServerIp;
    UCHAR DhcpAnswerServerArp;
    UCHAR DhcpServerMac[kMacLength];
    ULONG DhcpLeaseSeconds;  // host order
    UCHAR DhcpExtraOptions[kDhcpExtraOptionsCapacity];
    ULONG DhcpExtraOptionsLength;
    UCHAR DhcpDiscoverSeen;
    ULONG DhcpBadRequests;
    // Rewrites of the settings above (proto/routed_settings.cpp): the count is odd while one is
    // under way, and the lock keeps writers apart; readers never take it.
    LONG SettingsSequence;
    KSPIN_LOCK SettingsLock;

    // Registration and multicast list
    UCHAR ShutdownHandlerRegistered;
    KSPIN_LOCK MulticastLock;
    KIRQL MulticastLockIrql;
    ULONG MulticastCount;
    UCHAR MulticastList[kMulticastListBytes];

    // The member bears the name of its record, hence the elaborated type.
    struct ControlDeviceState ControlDeviceState;
};

// Widths that other code relies on.
static_assert(sizeof(Adapter::MacAddress) == 6);
static_assert(sizeof(Adapter::RoutedOutboundHeader) == 14);
static_assert(sizeof(Adapter::DhcpExtraOptions) == 256);
static_assert(sizeof(Adapter::MulticastList) == 192);
static_assert(sizeof(Adapter::RoutedLocalIp) == 4 && sizeof(Adapter::DhcpClientIp) == 4);
static_assert(sizeof(Adapter::TxOk) == 4 && sizeof(Adapter::RxErrors) == 4);
static_assert(sizeof(ControlDeviceState::DeviceOpen) == 4);
static_assert(sizeof(ControlDeviceState::OpenCloseLock) == 4);
static_assert(sizeof(Adapter::Active) == 1 && sizeof(ControlDeviceState::Halting) == 1);
static_assert(sizeof(Adapter) -
                      (offsetof(Adapter, ControlDeviceState) + sizeof(ControlDeviceState)) <
                  alignof(Adapter),
              "the control device state is the last part of the record");

// Statistics: a plain increment, not interlocked; concurrent updates may be lost.
inline VOID CountOne(ULONG* counter) {
    WriteULongNoFence(counter, ReadULongNoFence(counter) + 1);
}

// Rundown of the work in progress on an adapter. A reference keeps the record, its queues and its
// device alive; halt begins the rundown (no new references) and waits until all are released.
BOOLEAN AcquireAdapterReference(Adapter* adapter);
VOID ReleaseAdapterReference(Adapter* adapter);
VOID WaitForAdapterRundown(Adapter* adapter);
