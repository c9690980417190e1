// Device-control requests from the process: four queries and five settings, all buffered.
#include <ndis.h>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

// These are least lengths, not exact ones: a longer buffer passes and the bytes beyond are
// ignored. The version reply is three ULONGs, 3 * 4 = 12 bytes.
constexpr ULONG kVersionBytes = 3 * sizeof(ULONG);
constexpr ULONG kMtuBytes = sizeof(ULONG);
constexpr ULONG kPointToPointBytes = 8;
constexpr ULONG kMediaStateBytes = 4;
constexpr ULONG kDhcpServerBytes = 16;
constexpr ULONG kSubnetBytes = 12;
// What a successful setting reports as returned.
constexpr ULONG_PTR kSettingInformation = 1;

// What Carry decides about a request. HandleControlCode alone copies it into the IRP, so no branch
// of Carry completes anything itself.
struct Outcome {
    NTSTATUS Status;
    ULONG_PTR Information;
};

// Every refusal in Carry goes through here, so each one leaves its site on record and reports zero
// bytes returned.
Outcome Fail(ULONG site, NTSTATUS status) {
    RecordError(site);
    return {status, 0};
}

// Copies byte by byte, so the target needs no ULONG alignment. The value keeps the processor's
// byte order.
VOID StoreUlong(PUCHAR target, ULONG value) {
    memcpy(target, &value, sizeof(value));
}
ULONG LoadUlong(const UCHAR* source) {
    ULONG value;
    memcpy(&value, source, sizeof(value));
    return value;
}

// A request may state lengths without a system buffer behind them: the lengths then describe
// nothing. Such a request fails at the code's own length site, as an invalid parameter.
BOOLEAN MissingBuffer(ULONG code, PUCHAR buffer, ULONG inputLength, ULONG outputLength) {
    if (buffer != NULL) {
        return FALSE;
    }
    // Only a stated length without a buffer counts as missing. A version query with no buffer and
    // output length 12 ends as STATUS_INVALID_PARAMETER; with output length 0 it passes here and
    // fails Carry's own size check as STATUS_BUFFER_TOO_SMALL.
    switch (code) {
        case CtlGetMacAddress:
        case CtlGetVersion:
        case CtlGetMtu:
            return outputLength != 0;
        case CtlSetPointToPoint:
        case CtlSetMediaState:
        case CtlSetDhcpServer:
        case CtlSetSubnet:
            return inputLength != 0;
        default:
            // The status text leaves a missing buffer to the formatter; the options stand in
            // for an empty list.
            return FALSE;
    }
}

// Called only after MissingBuffer returned TRUE, so the default stands for CtlSetSubnet. A code
// added to MissingBuffer needs its case here too, or its failures are recorded at the subnet's
// site.
ULONG LengthSiteOf(ULONG code) {
    switch (code) {
        case CtlGetMacAddress:
            return kSiteGetMacAddressTooSmall;
        case CtlGetVersion:
            return kSiteGetVersionTooSmall;
        case CtlGetMtu:
            return kSiteGetMtuTooSmall;
        case CtlSetPointToPoint:
            return kSiteSetPointToPointTooShort;
        case CtlSetMediaState:
            return kSiteSetMediaStateTooShort;
        case CtlSetDhcpServer:
            return kSiteSetDhcpServerTooShort;
        default:
            return kSiteSetSubnetTooShort;
    }
}

// The one system buffer carries the input in and the output back. A branch that uses a fixed
// layout therefore checks its length before it touches the buffer, and a query overwrites whatever
// input was there.
Outcome Carry(Adapter* adapter, ULONG code, PUCHAR buffer, ULONG inputLength, ULONG outputLength) {
    if (MissingBuffer(code, buffer, inputLength, outputLength)) {
        return Fail(LengthSiteOf(code), STATUS_INVALID_PARAMETER);
    }
    switch (code) {
        case CtlGetMacAddress:
            if (outputLength < kMacLength) {
                return Fail(kSiteGetMacAddressTooSmall, STATUS_BUFFER_TOO_SMALL);
            }
            memcpy(buffer, adapter->MacAddress, kMacLength);
            return {STATUS_SUCCESS, kMacLength};
        case CtlGetVersion:
            if (outputLength < kVersionBytes) {
                return Fail(kSiteGetVersionTooSmall, STATUS_BUFFER_TOO_SMALL);
            }
            StoreUlong(buffer, kDriverVersionMajor);
            StoreUlong(buffer + 4, kDriverVersionMinor);
            // The third ULONG must be written although it is zero: all 12 bytes are reported as
            // returned, and the buffer may still hold the caller's input.
            StoreUlong(buffer + 8, 0);
            return {STATUS_SUCCESS, kVersionBytes};
        case CtlGetMtu:
            if (outputLength < kMtuBytes) {
                return Fail(kSiteGetMtuTooSmall, STATUS_BUFFER_TOO_SMALL);
            }
            StoreUlong(buffer, adapter->Mtu);
            return {STATUS_SUCCESS, kMtuBytes};
        case CtlGetStatusText:
            // The whole output length counts as returned, also when the text did not fit.
            return {FormatStatusText(adapter, reinterpret_cast<char*>(buffer), outputLength),
                    outputLength};
        case CtlSetPointToPoint:
            if (inputLength < kPointToPointBytes) {
                return Fail(kSiteSetPointToPointTooShort, STATUS_INVALID_PARAMETER);
            }
            ConfigurePointToPoint(adapter, LoadNet32(buffer), LoadNet32(buffer + 4));
            return {STATUS_SUCCESS, kSettingInformation};
        case CtlSetMediaState:
            if (inputLength < kMediaStateBytes) {
                return Fail(kSiteSetMediaStateTooShort, STATUS_INVALID_PARAMETER);
            }
            // Four bytes are required but only the first decides: {1, 0, 0, 0} passes 1, and {0,
            // 1, 0, 0} passes 0.
            SetMediaState(adapter, buffer[0]);
            return {STATUS_SUCCESS, kSettingInformation};
        case CtlSetDhcpServer:
            if (inputLength < kDhcpServerBytes) {
                return Fail(kSiteSetDhcpServerTooShort, STATUS_INVALID_PARAMETER);
            }
            // The last field is read in the processor's byte order, unlike the three before it. On
            // a little-endian machine the bytes 80 51 01 00 at offset 12 give 0x00015180, which is
            // 86400.
            ConfigureDhcpServer(adapter, LoadNet32(buffer), LoadNet32(buffer + 4),
                                LoadNet32(buffer + 8), LoadUlong(buffer + 12));
            return {STATUS_SUCCESS, kSettingInformation};
        case CtlSetDhcpOptions: {
            // No input may come without a system buffer; the options are then empty.
            static const UCHAR kNoOptions[1] = {0};
            const UCHAR* options = buffer != NULL ? buffer : kNoOptions;
            // Without a buffer the length passed is 0, whatever the request stated, so nothing is
            // read past the one byte of kNoOptions. There is no least length here; the refusal is
            // left to SetDhcpExtraOptions.
            if (!SetDhcpExtraOptions(adapter, options, buffer != NULL ? inputLength : 0)) {
                return Fail(kSiteSetDhcpOptionsRefused, STATUS_INVALID_PARAMETER);
            }
            return {STATUS_SUCCESS, kSettingInformation};
        }
        case CtlSetSubnet:
            if (inputLength < kSubnetBytes) {
                return Fail(kSiteSetSubnetTooShort, STATUS_INVALID_PARAMETER);
            }
            // A refused subnet has already turned routed mode off.
            if (!ConfigureSubnet(adapter, LoadNet32(buffer), LoadNet32(buffer + 4),
                                 LoadNet32(buffer + 8))) {
                return Fail(kSiteSubnetOutsideMask, STATUS_INVALID_PARAMETER);
            }
            return {STATUS_SUCCESS, kSettingInformation};
        default:
            return Fail(kSiteUnknownControlCode, STATUS_INVALID_PARAMETER);
    }
}

}  // namespace

// Each request is answered at once and never left pending. The caller must not touch the IRP after
// this returns.
NTSTATUS HandleControlCode(Adapter* adapter, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Outcome outcome = Carry(adapter, stack->Parameters.DeviceIoControl.IoControlCode,
                            static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer),
                            stack->Parameters.DeviceIoControl.InputBufferLength,
                            stack->Parameters.DeviceIoControl.OutputBufferLength);
    Irp->IoStatus.Status = outcome.Status;
    Irp->IoStatus.Information = outcome.Information;
    IofCompleteRequest(Irp, IO_NO_INCREMENT);
    // The status comes from the local copy, because the IRP may already be freed once it is
    // completed.
    return outcome.Status;
}
