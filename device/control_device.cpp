// The adapter's control device: its names, its registration with the queues and the injection
// DPC behind it, its teardown, and opening it to ordinary users.
// The security records come with <ntifs.h>, which goes ahead of the NDIS headers.
#include <ntifs.h>

#include <ndis.h>
#include <ntstrsafe.h>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "driver/adapter.h"
#include "driver/miniport.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "frames/ring_queue.h"

namespace {

// A braced GUID has 38 characters, so the device name takes 8 + 38 + 4 = 50 and the link name 19 +
// 38 + 4 = 61. Both fit the 80-byte buffer with their terminator; the link name, the longer one,
// leaves room for a tail of at most 56.
constexpr char kDevicePrefix[] = "\\Device\\";
constexpr char kLinkPrefix[] = "\\DosDevices\\Global\\";
constexpr char kNameSuffix[] = ".qev";
// A NULL string argument prints as empty, and the rest of the buffer behind the terminator is
// filled. The low byte of the flags is the fill value, here 0.
constexpr ULONG kNameFormatFlags = STRSAFE_IGNORE_NULLS | STRSAFE_FILL_BEHIND_NULL;
static_assert(kNameFormatFlags == 0x300);

// IRP_MJ_MAXIMUM_FUNCTION is the highest index, not a count, hence the one more.
constexpr ULONG kDispatchEntries = IRP_MJ_MAXIMUM_FUNCTION + 1;
constexpr ULONG kDispatchTableBytes = kDispatchEntries * ULONG(sizeof(PDRIVER_DISPATCH));

// Counts without the terminator, as the Length of a counted string requires. The USHORT is wide
// enough because FormatName passes only text that fitted its buffer.
USHORT TextLength(const char* text) {
    USHORT length = 0;
    while (text[length] != '\0') {
        ++length;
    }
    return length;
}

// Returns a pointer into the name itself, so the tail runs from the first brace to the end of the
// name: "X{A}" gives "{A}". A closing brace is not looked for.
const char* FindOpeningBrace(const char* name) {
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == '{') {
            return p;
        }
    }
    return NULL;
}

// Formats prefix + tail + suffix into an 80-byte buffer and describes it as a counted string.
BOOLEAN FormatName(PCHAR buffer, const char* prefix, const char* tail, PANSI_STRING text) {
    NTSTATUS status = RtlStringCbPrintfExA(buffer, kDeviceNameBufferBytes, NULL, NULL,
                                           kNameFormatFlags, "%s%s%s", prefix, tail, kNameSuffix);
    // A name that does not fit is a failure as well, so a cut-off name never reaches the
    // registration.
    if (status != STATUS_SUCCESS) {
        return FALSE;
    }
    // The counted string points into the buffer and owns nothing; the buffer must outlive it.
    text->Buffer = buffer;
    text->Length = TextLength(buffer);
    text->MaximumLength = USHORT(kDeviceNameBufferBytes);
    return TRUE;
}

// The device's access rights once it is open to every user: ordinary users may read and write
// it, while changing its security stays with SYSTEM and the administrators.
struct OpenDeviceSecurity {
    SECURITY_DESCRIPTOR Descriptor;
    // Size of the whole block, ACL included, kept because FreeTagged is given the size again.
    ULONG Bytes;
    PACL Dacl;
};

// Returns one block that holds the descriptor and its ACL. The caller owns it and frees it with
// its Bytes; on failure the result is NULL and nothing is left allocated.
OpenDeviceSecurity* BuildOpenDeviceSecurity() {
    PSID world = SeExports->SeWorldSid;
    PSID system = SeExports->SeLocalSystemSid;
    PSID admins = SeExports->SeAliasAdminsSid;
    // Each ACE holds its SID in place of SidStart.
    ULONG aceBytes = ULONG(sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG));
    // The fixed part of an ACE is 12 - 4 = 8 bytes. With SIDs of 12 (world), 12 (SYSTEM) and 16
    // (administrators) bytes, the ACL takes 8 + 3 * 8 + 40 = 72 bytes. The rounding below keeps
    // the size a multiple of 4, as an ACL needs.
    ULONG aclBytes = ULONG(sizeof(ACL)) + 3 * aceBytes + RtlLengthSid(world) +
                     RtlLengthSid(system) + RtlLengthSid(admins);
    aclBytes = (aclBytes + 3) & ~ULONG(3);
    ULONG bytes = ULONG(sizeof(OpenDeviceSecurity)) + aclBytes;

    OpenDeviceSecurity* security = static_cast<OpenDeviceSecurity*>(AllocateTagged(bytes, TRUE));
    if (security == NULL) {
        return NULL;
    }
    security->Bytes = bytes;
    security->Dacl = reinterpret_cast<PACL>(security + 1);
    const ACCESS_MASK userRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
    const ACCESS_MASK adminRights = FILE_ALL_ACCESS | WRITE_DAC | WRITE_OWNER;
    // The order matters: the ACL must be initialized before entries are added, and the first
    // failure ends the chain. Each entry gets a copy of its SID, but the descriptor only points to
    // the ACL, which is why both live in one block.
    if (RtlCreateSecurityDescriptor(&security->Descriptor, SECURITY_DESCRIPTOR_REVISION) !=
            STATUS_SUCCESS ||
        RtlCreateAcl(security->Dacl, aclBytes, ACL_REVISION) != STATUS_SUCCESS ||
        RtlAddAccessAllowedAce(security->Dacl, ACL_REVISION, userRights, world) != STATUS_SUCCESS ||
        RtlAddAccessAllowedAce(security->Dacl, ACL_REVISION, adminRights, system) !=
            STATUS_SUCCESS ||
        RtlAddAccessAllowedAce(security->Dacl, ACL_REVISION, adminRights, admins) !=
            STATUS_SUCCESS ||
        RtlSetDaclSecurityDescriptor(&security->Descriptor, TRUE, security->Dacl, FALSE) !=
            STATUS_SUCCESS) {
        FreeTagged(security, bytes);
        return NULL;
    }
    return security;
}

}  // namespace

// Builds the device in stages, recording each finished one in the adapter's state. Any failure
// jumps to the common end, where DestroyControlDevice undoes the recorded stages, so after a
// failure the caller has nothing to tear down.
NDIS_STATUS CreateControlDevice(Adapter* adapter, const char* name) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    // DestroyControlDevice goes by non-NULL pointers and set flags, so stale values here would
    // make it free things that this call never made.
    memset(device, 0, sizeof(*device));
    device->OpenCloseLock = 0;

    // These are declared ahead of the first goto because C++ does not let a jump pass an
    // initialization, and the code at the label reads several of them.
    BOOLEAN created = FALSE;
    PCHAR linkBuffer = NULL;
    UNICODE_STRING deviceName = {};
    BOOLEAN deviceNameAllocated = FALSE;
    ANSI_STRING deviceText = {};
    ANSI_STRING linkText = {};
    const char* tail = NULL;

    PDRIVER_DISPATCH* dispatch =
        static_cast<PDRIVER_DISPATCH*>(AllocateTagged(kDispatchTableBytes, TRUE));
    if (dispatch == NULL) {
        goto done;
    }
    dispatch[IRP_MJ_CREATE] = DispatchDeviceRequest;
    dispatch[IRP_MJ_CLEANUP] = DispatchDeviceRequest;
    dispatch[IRP_MJ_CLOSE] = DispatchDeviceRequest;
    dispatch[IRP_MJ_READ] = DispatchDeviceRequest;
    dispatch[IRP_MJ_WRITE] = DispatchDeviceRequest;
    dispatch[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceRequest;

    // Only the braced instance GUID names the device.
    tail = FindOpeningBrace(name);
    if (tail == NULL) {
        goto done;
    }

    device->DeviceNameBuffer = static_cast<PCHAR>(AllocateTagged(kDeviceNameBufferBytes, TRUE));
    if (device->DeviceNameBuffer == NULL) {
        goto done;
    }
    linkBuffer = static_cast<PCHAR>(AllocateTagged(kDeviceNameBufferBytes, TRUE));
    if (linkBuffer == NULL) {
        goto done;
    }
    if (!FormatName(device->DeviceNameBuffer, kDevicePrefix, tail, &deviceText) ||
        !FormatName(linkBuffer, kLinkPrefix, tail, &linkText)) {
        goto done;
    }

    if (RtlAnsiStringToUnicodeString(&deviceName, &deviceText, TRUE) != STATUS_SUCCESS) {
        goto done;
    }
    // Set only after the conversion succeeded, so that the common end frees a string that really
    // was allocated.
    deviceNameAllocated = TRUE;
    if (RtlAnsiStringToUnicodeString(&device->SymbolicLinkName, &linkText, TRUE) !=
        STATUS_SUCCESS) {
        // SymbolicLinkAllocated is still 0 here, so the teardown leaves the name alone. Once
        // converted, the name stays in the state, since AllowNonAdminAccess opens the device by
        // it.
        memset(&device->SymbolicLinkName, 0, sizeof(device->SymbolicLinkName));
        goto done;
    }
    device->SymbolicLinkAllocated = 1;

    {
        // Held in locals until the registration succeeds, so a non-NULL DeviceObject in the state
        // means that there is a device to deregister. The inner block keeps the gotos above from
        // jumping over these initializations.
        PDEVICE_OBJECT deviceObject = NULL;
        NDIS_HANDLE deviceHandle = NULL;
        if (NdisMRegisterDevice(WrapperHandle, &deviceName, &device->SymbolicLinkName, dispatch,
                                &deviceObject, &deviceHandle) != NDIS_STATUS_SUCCESS) {
            goto done;
        }
        device->DeviceObject = deviceObject;
        device->DeviceHandle = deviceHandle;
    }
    // Reads and writes bring their buffers as memory descriptor lists.
    device->DeviceObject->Flags |= DO_DIRECT_IO;

    KeInitializeSpinLock(&device->QueueLock);
    KeInitializeSpinLock(&device->InjectLock);
    // All three are tried before the check; if one fails, the teardown destroys those that were
    // made.
    device->FrameQueue = RingQueueCreate(kFrameQueueCapacity);
    device->ReadQueue = RingQueueCreate(kReadQueueCapacity);
    device->InjectQueue = RingQueueCreate(kInjectQueueCapacity);
    if (device->FrameQueue == NULL || device->ReadQueue == NULL || device->InjectQueue == NULL) {
        goto done;
    }

    KeInitializeDpc(&device->InjectDpc, InjectDpcRoutine, NULL);
    device->InjectDpcInitialized = 1;

    // Raised last, when the locks, the queues and the DPC are in place: the registration above
    // made the device reachable by name before they existed.
    WriteUCharNoFence(&device->DeviceReady, 1);
    created = TRUE;

// Success passes through here too: the device name, the link text and the dispatch table are
// needed only during creation.
done:
    // NDIS keeps its own copy of the dispatch table and of the device name.
    if (deviceNameAllocated) {
        RtlFreeUnicodeString(&deviceName);
    }
    FreeTagged(linkBuffer, kDeviceNameBufferBytes);
    FreeTagged(dispatch, kDispatchTableBytes);
    if (!created) {
        DestroyControlDevice(adapter);
        // Every failure gives this one status, also a name without a brace or a refused
        // registration.
        return NDIS_STATUS_RESOURCES;
    }
    return NDIS_STATUS_SUCCESS;
}

// Takes down a complete device as well as a half-made one, each step guarded by the field that its
// creation set. The pointers are not cleared, so it must run only once for each creation; a failed
// CreateControlDevice has already called it.
VOID DestroyControlDevice(Adapter* adapter) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    // Halt has flushed the queues before; a failed creation never had anything on them.
    if (device->FrameQueue != NULL) {
        RingQueueDestroy(device->FrameQueue);
    }
    if (device->ReadQueue != NULL) {
        RingQueueDestroy(device->ReadQueue);
    }
    if (device->InjectQueue != NULL) {
        RingQueueDestroy(device->InjectQueue);
    }
    if (device->SymbolicLinkAllocated) {
        RtlFreeUnicodeString(&device->SymbolicLinkName);
    }
    // After deregistration the kept DeviceObject is good only for comparing, not for following.
    if (device->DeviceObject != NULL) {
        NdisMDeregisterDevice(device->DeviceHandle);
    }
    if (device->DeviceNameBuffer != NULL) {
        FreeTagged(device->DeviceNameBuffer, kDeviceNameBufferBytes);
    }
    if (device->InjectDpcInitialized) {
        KeRemoveQueueDpc(&device->InjectDpc);
    }
    // DeviceObject keeps its value: the directory finds the adapter's bucket by it afterwards.
}

// Replaces the DACL through a handle to the device. A failure is only recorded, and the caller is
// not told. The Zw calls require PASSIVE_LEVEL.
VOID AllowNonAdminAccess(Adapter* adapter) {
    ControlDeviceState* device = &adapter->ControlDeviceState;
    if (!device->SymbolicLinkAllocated) {
        RecordError(kSiteNoSymbolicLink);
        return;
    }
    OpenDeviceSecurity* security = BuildOpenDeviceSecurity();
    if (security == NULL) {
        RecordError(kSiteSecurityDescriptorFailed);
        return;
    }

    // An ordinary open through the dispatch routine: the adapter is in the directory by now.
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle stays out of reach of user-mode code in whatever process this runs in.
    InitializeObjectAttributes(&attributes, &device->SymbolicLinkName, OBJ_KERNEL_HANDLE, NULL,
                               NULL);
    IO_STATUS_BLOCK ioStatus = {};
    HANDLE handle = NULL;
    // WRITE_DAC is the right that setting a DACL requires; no other is asked for.
    if (ZwOpenFile(&handle, WRITE_DAC, &attributes, &ioStatus, 0, 0) != STATUS_SUCCESS) {
        RecordError(kSiteOpenDeviceFailed);
    } else if (ZwSetSecurityObject(handle, DACL_SECURITY_INFORMATION, &security->Descriptor) !=
               STATUS_SUCCESS) {
        RecordError(kSiteSetSecurityFailed);
        // The handle is closed here when the setting failed, and by the condition of the next
        // branch when it succeeded, so an opened handle is closed on either way.
        ZwClose(handle);
    } else if (ZwClose(handle) != STATUS_SUCCESS) {
        RecordError(kSiteCloseDeviceFailed);
    }
    // The system keeps its own copy of the descriptor, so the block can go whether or not the
    // setting succeeded.
    FreeTagged(security, security->Bytes);
}
