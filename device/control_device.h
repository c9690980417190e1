// The adapter's control device: creation and names, request routing, open and close, control
// codes and the status text.
#pragma once

#include <ndis.h>

#include "driver/driver_version.h"

// Defines the control codes that a program sends to an adapter's control device, and declares the
// functions behind that device. DispatchDeviceRequest finds the adapter for each request and hands
// device-control requests to HandleControlCode, while FormatStatusText renders the adapter's state
// as one line of text.
struct Adapter;

constexpr ULONG kDeviceNameBufferBytes = 80;

// Control codes: CTL_CODE(FILE_DEVICE_UNKNOWN, n, METHOD_BUFFERED, FILE_ANY_ACCESS).
constexpr ULONG ControlCode(ULONG function) {
    return CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}
constexpr ULONG CtlGetMacAddress = ControlCode(1);
constexpr ULONG CtlGetVersion = ControlCode(2);
constexpr ULONG CtlGetMtu = ControlCode(3);
constexpr ULONG CtlGetStatusText = ControlCode(4);
constexpr ULONG CtlSetPointToPoint = ControlCode(5);
constexpr ULONG CtlSetMediaState = ControlCode(6);
constexpr ULONG CtlSetDhcpServer = ControlCode(7);
constexpr ULONG CtlSetDhcpOptions = ControlCode(9);
constexpr ULONG CtlSetSubnet = ControlCode(10);
// The function number sits two bits up, under device type 0x22: 1 gives 0x00220004 and 10 gives
// 0x00220028. A change to ControlCode that moves either value stops the build here.
static_assert(CtlGetMacAddress == 0x00220004 && CtlSetSubnet == 0x00220028);

constexpr ULONG kDriverVersionMajor = QEV_DRIVER_VERSION_MAJOR;
constexpr ULONG kDriverVersionMinor = QEV_DRIVER_VERSION_MINOR;

NDIS_STATUS CreateControlDevice(Adapter* adapter, const char* name);
VOID DestroyControlDevice(Adapter* adapter);
VOID AllowNonAdminAccess(Adapter* adapter);

NTSTATUS NTAPI DispatchDeviceRequest(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS HandleControlCode(Adapter* adapter, PIRP Irp);
NTSTATUS FormatStatusText(Adapter* adapter, char* buffer, ULONG length);
