// The miniport's entry points: registration with NDIS, the handler table, initialization from
// the registry, halt and shutdown, information requests and the media state.
#pragma once

#include <ndis.h>

struct Adapter;

extern NDIS_HANDLE WrapperHandle;

VOID NTAPI UnloadDriver(PDRIVER_OBJECT driverObject);

NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                     PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                     NDIS_HANDLE MiniportAdapterHandle,
                                     NDIS_HANDLE WrapperConfigurationContext);
// The halt handler.
VOID NTAPI MiniportHalt(NDIS_HANDLE MiniportAdapterContext);
// Each adapter's shutdown handler: the halt on an orderly shutdown (PASSIVE_LEVEL); on the crash
// path (a raised IRQL) it only marks the adapter inactive, since it may not sleep, wait, take a
// lock or free memory there.
VOID NTAPI MiniportShutdown(PVOID ShutdownContext);
NDIS_STATUS NTAPI MiniportQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                           PVOID InformationBuffer, ULONG InformationBufferLength,
                                           PULONG BytesWritten, PULONG BytesNeeded);
NDIS_STATUS NTAPI MiniportSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                         PVOID InformationBuffer, ULONG InformationBufferLength,
                                         PULONG BytesRead, PULONG BytesNeeded);
// Reset and transfer data succeed without doing anything: every indication carries the whole
// frame as its lookahead.
NDIS_STATUS NTAPI MiniportReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
NDIS_STATUS NTAPI MiniportTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                       NDIS_HANDLE MiniportAdapterContext,
                                       NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                       UINT BytesToTransfer);

// FALSE for a text that does not parse, and for a group or all-zero address.
BOOLEAN ParseMacAddress(UCHAR output[6], const char* text);
VOID GenerateMacAddress(UCHAR output[6], const char* name);

// 0 disconnected, anything else connected; one indication and one completion per change.
VOID SetMediaState(Adapter* adapter, UCHAR state);

constexpr ULONG kSupportedOidCount = 34;
extern const NDIS_OID SupportedOidList[kSupportedOidCount];
