// Starting one adapter: medium, record, attributes, shutdown handler, registry values, name and
// MAC address, control device and directory entry. Every failure undoes what came before it.
#include <ndis.h>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/directory.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"

namespace {

constexpr UINT kCheckForHangSeconds = 16;
// Bit 0 of the first byte marks a group (multicast or broadcast) address.
constexpr UCHAR kMacGroupBit = 0x01;
// With NDIS_ATTRIBUTE_DESERIALIZE, NDIS no longer serializes calls into the miniport, so the
// handlers must guard shared adapter state with their own locks.
constexpr ULONG kAttributeFlags = NDIS_ATTRIBUTE_IGNORE_PACKET_TIMEOUT |
                                  NDIS_ATTRIBUTE_IGNORE_REQUEST_TIMEOUT |
                                  NDIS_ATTRIBUTE_DESERIALIZE | NDIS_ATTRIBUTE_NO_HALT_ON_SUSPEND;
static_assert(kAttributeFlags == 0x63);

// The major version sits in the high 16 bits and the minor in the low ones: 5.0 is 0x50000, while
// 5.1 would read 0x50001 and not match.
constexpr ULONG kNdisVersion50 = 0x50000;

// A full MTU of 1500 bytes plus the 14-byte Ethernet header.
constexpr ULONG kDefaultLookahead = 1514;
constexpr ULONG kDefaultMtu = 1500;
constexpr LONG kMinimumMtu = 576;
constexpr LONG kMaximumMtu = 65536;

// Value points into memory that belongs to the open configuration handle, so whatever must outlive
// NdisCloseConfiguration is copied out first.
struct RegistryRead {
    NDIS_STATUS Status;
    PNDIS_CONFIGURATION_PARAMETER Value;

    // The type passed to the read is only a request; the stored type decides which member of
    // ParameterData may be read.
    BOOLEAN IsInteger() const {
        return Status == NDIS_STATUS_SUCCESS && Value != NULL &&
               Value->ParameterType == NdisParameterInteger;
    }
    BOOLEAN IsString() const {
        return Status == NDIS_STATUS_SUCCESS && Value != NULL &&
               Value->ParameterType == NdisParameterString;
    }
};

RegistryRead ReadValue(NDIS_HANDLE configuration, NDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
    // NdisReadConfiguration reports through its out parameters alone; starting from a failure and
    // NULL keeps both tests above false unless it fills them.
    RegistryRead read = {NDIS_STATUS_FAILURE, NULL};
    NdisReadConfiguration(&read.Status, &read.Value, configuration, &keyword, type);
    return read;
}

// Writes the value only when it returns TRUE: 'b' and 'B' both give 11.
BOOLEAN IsHexDigit(char c, UCHAR* value) {
    if (c >= '0' && c <= '9') {
        *value = UCHAR(c - '0');
    } else if (c >= 'a' && c <= 'f') {
        *value = UCHAR(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
        *value = UCHAR(c - 'A' + 10);
    } else {
        return FALSE;
    }
    return TRUE;
}

BOOLEAN IsMacSeparator(char c) {
    return c == '-' || c == '.' || c == ':';
}

// Converts a counted Unicode string into an allocated ANSI string; on failure the target is left
// empty so that no release step mistakes it for an allocation.
BOOLEAN ConvertToAnsi(PANSI_STRING target, PCUNICODE_STRING source) {
    if (RtlUnicodeStringToAnsiString(target, source, TRUE) != STATUS_SUCCESS) {
        memset(target, 0, sizeof(*target));
        return FALSE;
    }
    return TRUE;
}

// The common failure exit: everything that may exist by then, the record last.
NDIS_STATUS FailInitialization(Adapter* adapter, NDIS_STATUS status) {
    // The record was allocated zeroed, so a NULL buffer or a clear flag means that step was never
    // reached. The caller must already have closed the configuration and destroyed the control
    // device, neither of which is undone here.
    if (adapter->Name.Buffer != NULL) {
        RtlFreeAnsiString(&adapter->Name);
    }
    if (adapter->ShutdownHandlerRegistered) {
        NdisMDeregisterAdapterShutdownHandler(adapter->MiniportHandle);
    }
    FreeTagged(adapter, sizeof(Adapter));
    return status;
}

}  // namespace

// Accepts pairs with or without separators, and one-digit fields: "00-FF-12-34-56-78",
// "00FF12345678" and "0-ff-12-34-56-78" give the same six bytes. The output may be partly written
// when the result is FALSE, so the caller must replace it then.
BOOLEAN ParseMacAddress(UCHAR output[6], const char* text) {
    memset(output, 0, kMacLength);
    ULONG count = 0;    // bytes finished
    ULONG pending = 1;  // the current field has not given its byte yet
    BOOLEAN half = FALSE;
    for (const char* p = text; *p != '\0'; ++p) {
        UCHAR digit;
        if (IsMacSeparator(*p)) {
            // A one-digit field gives that digit, an empty field a zero byte.
            count += pending;
            pending = 1;
            half = FALSE;
        } else if (IsHexDigit(*p, &digit)) {
            // Six bytes are already complete; another digit would be written past the end of the
            // output.
            if (count >= kMacLength) {
                return FALSE;
            }
            if (!half) {
                output[count] = digit;
                half = TRUE;
                pending = 1;
            } else {
                // The first digit was stored as a value of its own and now moves up: 'A' then 'b'
                // gives 10 * 16 + 11 = 0xAB. The byte is counted here, so pending drops to 0 and a
                // following separator does not count it twice.
                output[count] = UCHAR(output[count] * 16 + digit);
                count += 1;
                half = FALSE;
                pending = 0;
            }
        } else {
            return FALSE;
        }
    }
    // The last field has no separator after it, so an unfinished one is added here.
    // "00-FF-12-34-56" ends with 5 + 0 and fails; "00-FF-12-34-56-7" ends with 5 + 1 and passes.
    if (count + pending < kMacLength) {
        return FALSE;
    }
    // A group address (multicast or broadcast) or the empty address cannot be a source: such a
    // value is as unusable as one that does not parse.
    BOOLEAN empty = TRUE;
    for (ULONG i = 0; i < kMacLength; ++i) {
        empty = empty && output[i] == 0;
    }
    return !empty && (output[0] & kMacGroupBit) == 0;
}

// Derives the address from the first eight hex digits after the first '{', so the same name gives
// the same address again. "{1A2B3C4D-...}" becomes 00-FF-1A-2B-3C-4D; with no brace the last four
// bytes stay zero. The first byte is 0, which keeps the group bit clear.
VOID GenerateMacAddress(UCHAR output[6], const char* name) {
    memset(output, 0, kMacLength);
    output[1] = 0xFF;
    ULONG next = 2;
    BOOLEAN inBraces = FALSE;
    BOOLEAN half = FALSE;
    UCHAR high = 0;
    for (const char* p = name; *p != '\0' && next < kMacLength; ++p) {
        if (!inBraces) {
            inBraces = *p == '{';
            continue;
        }
        UCHAR digit;
        if (!IsHexDigit(*p, &digit)) {
            continue;
        }
        if (!half) {
            high = digit;
            half = TRUE;
        } else {
            output[next++] = UCHAR(high * 16 + digit);
            half = FALSE;
        }
    }
}

NDIS_STATUS NTAPI MiniportInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                     PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                     NDIS_HANDLE MiniportAdapterHandle,
                                     NDIS_HANDLE WrapperConfigurationContext) {
    (void)OpenErrorStatus;

    UINT medium = 0;
    while (medium < MediumArraySize && MediumArray[medium] != NdisMedium802_3) {
        ++medium;
    }
    // Nothing is allocated yet, so this exit and the next one need no cleanup.
    if (medium == MediumArraySize) {
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *SelectedMediumIndex = medium;

    // Zero filling matters: FailInitialization reads the name buffer and the shutdown flag to
    // learn what there is to undo.
    Adapter* adapter = static_cast<Adapter*>(AllocateTagged(sizeof(Adapter), TRUE));
    if (adapter == NULL) {
        return NDIS_STATUS_RESOURCES;
    }
    // From here NDIS hands this record to the handlers as their MiniportAdapterContext.
    NdisMSetAttributesEx(MiniportAdapterHandle, adapter, kCheckForHangSeconds, kAttributeFlags,
                         NdisInterfaceInternal);
    adapter->Lookahead = kDefaultLookahead;
    adapter->Medium = NdisMedium802_3;
    adapter->PowerStateChar = '?';
    adapter->MiniportHandle = MiniportAdapterHandle;
    KeInitializeSpinLock(&adapter->MulticastLock);
    KeInitializeSpinLock(&adapter->SettingsLock);

    // An orderly system shutdown tears the adapter down as halt does; the crash path only
    // stops it.
    NdisMRegisterAdapterShutdownHandler(MiniportAdapterHandle, adapter, MiniportShutdown);
    adapter->ShutdownHandlerRegistered = 1;

    // Defaults come before the registry reads, so an absent value or one of the wrong type simply
    // leaves them standing.
    adapter->Mtu = kDefaultMtu;
    adapter->MediaAlwaysConnected = 0;
    adapter->MediaConnected = 0;

    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_HANDLE configuration = NULL;
    NdisOpenConfiguration(&status, &configuration, WrapperConfigurationContext);
    if (status != NDIS_STATUS_SUCCESS) {
        return FailInitialization(adapter, status);
    }

    RegistryRead version =
        ReadValue(configuration, NDIS_STRING_CONST("NdisVersion"), NdisParameterInteger);
    RegistryRead name =
        ReadValue(configuration, NDIS_STRING_CONST("MiniportName"), NdisParameterString);

    BOOLEAN named = FALSE;
    // The fallback below applies only when the read itself fails; a MiniportName that is present
    // but unusable ends the initialization.
    if (name.Status == NDIS_STATUS_SUCCESS) {
        named =
            name.IsString() && ConvertToAnsi(&adapter->Name, &name.Value->ParameterData.StringData);
    } else if (version.IsInteger() && version.Value->ParameterData.IntegerData == kNdisVersion50) {
        // The name is taken from inside NDIS's own miniport block, whose layout depends on the
        // version; hence the exact version match before this offset is used.
        PCUNICODE_STRING handleName = reinterpret_cast<PCUNICODE_STRING>(
            static_cast<PUCHAR>(MiniportAdapterHandle) + NDIS50_MINIPORT_BLOCK_NAME_OFFSET);
        named = ConvertToAnsi(&adapter->Name, handleName);
    }
    if (!named || adapter->Name.Buffer == NULL) {
        NdisCloseConfiguration(configuration);
        return FailInitialization(adapter, NDIS_STATUS_RESOURCES);
    }

    RegistryRead mtu = ReadValue(configuration, NDIS_STRING_CONST("MTU"), NdisParameterInteger);
    if (mtu.IsInteger()) {
        // Taken as signed, so that a negative value ends at the minimum.
        LONG value = LONG(mtu.Value->ParameterData.IntegerData);
        // 0xFFFFFFFF reads as -1 and becomes 576, 9000 is kept, and 70000 becomes 65536.
        if (value < kMinimumMtu) {
            value = kMinimumMtu;
        } else if (value > kMaximumMtu) {
            value = kMaximumMtu;
        }
        adapter->Mtu = ULONG(value);
    }

    RegistryRead mediaStatus =
        ReadValue(configuration, NDIS_STRING_CONST("MediaStatus"), NdisParameterInteger);
    if (mediaStatus.IsInteger() && mediaStatus.Value->ParameterData.IntegerData != 0) {
        // Both are set directly: once the link is pinned, SetMediaState returns without changing
        // MediaConnected, so it could not raise it later.
        adapter->MediaAlwaysConnected = 1;
        adapter->MediaConnected = 1;
    }

    RegistryRead allowNonAdmin =
        ReadValue(configuration, NDIS_STRING_CONST("AllowNonAdmin"), NdisParameterInteger);
    // Reduced to a flag now because the value is needed only after the configuration has been
    // closed.
    BOOLEAN openToEveryUser =
        allowNonAdmin.IsInteger() && allowNonAdmin.Value->ParameterData.IntegerData != 0;

    BOOLEAN macParsed = FALSE;
    RegistryRead mac = ReadValue(configuration, NDIS_STRING_CONST("MAC"), NdisParameterString);
    if (mac.IsString()) {
        ANSI_STRING macText = {};
        if (ConvertToAnsi(&macText, &mac.Value->ParameterData.StringData)) {
            macParsed =
                macText.Buffer != NULL && ParseMacAddress(adapter->MacAddress, macText.Buffer);
            RtlFreeAnsiString(&macText);
        }
    }

    NdisCloseConfiguration(configuration);

    // A missing, mistyped or rejected MAC value ends here alike, and the generated address
    // overwrites anything a failed parse left behind.
    if (!macParsed) {
        GenerateMacAddress(adapter->MacAddress, adapter->Name.Buffer);
    }
    memset(adapter->BroadcastMac, 0xFF, kMacLength);

    status = CreateControlDevice(adapter, adapter->Name.Buffer);
    if (status != NDIS_STATUS_SUCCESS) {
        return FailInitialization(adapter, status);
    }

    if (!DirectoryAdd(adapter)) {
        RecordError(kSiteDirectoryAddFailed);
        // The device state lives inside the record, so the device must go before
        // FailInitialization frees it.
        DestroyControlDevice(adapter);
        return FailInitialization(adapter, NDIS_STATUS_RESOURCES);
    }

    // Until this store, frames are neither queued nor paired with reads, since both paths test
    // Active under the queue lock.
    WriteUCharNoFence(&adapter->Active, 1);

    // Only now: it opens the device, and that open must find the adapter in the directory.
    if (openToEveryUser) {
        AllowNonAdminAccess(adapter);
    }
    return NDIS_STATUS_SUCCESS;
}
