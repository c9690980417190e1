// The NDIS library as a miniport sees it: wrapper and registration, adapter attributes,
// configuration, control devices, indications and sleeping.
#include <strings.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/src/image/exports.h"
#include "platform/src/machine_impl.h"

namespace qev {

namespace {

// The caller must hold adapters_mu. The handle is only compared with the known pointers, never
// dereferenced, so a closed or foreign handle simply yields null.
OpenConfiguration* FindConfigurationLocked(Machine::Impl& machine, NDIS_HANDLE handle) {
    for (auto& [id, record] : machine.adapters) {
        for (OpenConfiguration* configuration : record->open_configurations) {
            if (configuration == handle) {
                return configuration;
            }
        }
    }
    return nullptr;
}

// An indication for an adapter whose halt handler has returned reaches a protocol that
// unbound from it: the real system would use a freed miniport block.
bool IndicationAllowed(Machine::Impl& machine, AdapterRecord* record, const char* service) {
    // Copied out under the lock so that the violation is reported with adapters_mu released.
    bool halted;
    {
        std::lock_guard<std::mutex> lock(machine.adapters_mu);
        halted = record->halted;
    }
    if (halted) {
        ReportViolation(Format("%s: adapter %u indicated after its halt handler returned", service,
                               unsigned(record->id)));
    }
    return !halted;
}

}  // namespace

// Compares the handle with the wrappers the machine owns and never follows it. Terminated wrappers
// stay in the list but no longer match, so a handle used after NdisTerminateWrapper gives null.
Wrapper* Machine::Impl::WrapperOf(NDIS_HANDLE handle) {
    for (auto& wrapper : wrappers) {
        if (wrapper.get() == handle && !wrapper->terminated) {
            return wrapper.get();
        }
    }
    return nullptr;
}

// Finds the first wrapper whose NdisMRegisterMiniport succeeded. It need not look at the
// terminated flag, because NdisTerminateWrapper clears miniport as well.
Wrapper* Machine::Impl::MiniportWrapper() {
    for (auto& wrapper : wrappers) {
        if (wrapper->miniport) {
            return wrapper.get();
        }
    }
    return nullptr;
}

// An adapter handle is the address of the block inside its record. The search takes adapters_mu,
// which is not recursive, so callers must not hold it; the services below look up the record first
// and lock afterwards. An unknown handle is reported here, so callers only need to return on null.
AdapterRecord* Machine::Impl::AdapterOf(NDIS_HANDLE handle, const char* service) {
    {
        std::lock_guard<std::mutex> lock(adapters_mu);
        for (auto& [id, record] : adapters) {
            if (&record->block == handle) {
                return record.get();
            }
        }
    }
    ReportViolation(
        Format("%s: %s is not a miniport adapter handle", service, PointerText(handle).c_str()));
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// The handlers behind the block's indications

namespace {

// The filter that the block hands back with each receive indication is the block itself.
AdapterRecord* ReceivingAdapter(Machine::Impl& machine, PETH_FILTER filter, const char* service) {
    return machine.AdapterOf(reinterpret_cast<AdapterBlock*>(filter), service);
}

// Runs when the driver calls through the block's StatusHandler. An injected fault comes first,
// then the check of the buffer, then the adapter and its halted state. The buffer is only checked:
// neither the handler nor the kept record receives its contents.
VOID NTAPI IndicateStatus(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS GeneralStatus,
                          PVOID StatusBuffer, UINT StatusBufferSize) {
    Machine::Impl& machine = CurrentImpl("NdisMIndicateStatus");
    if (machine.faults.ShouldFaultIndication()) {
        throw PlatformFault{"NdisMIndicateStatus: the indication faulted"};
    }
    CheckReadable(StatusBuffer, StatusBufferSize, "NdisMIndicateStatus: the status buffer faults");
    AdapterRecord* record = machine.AdapterOf(MiniportAdapterHandle, "NdisMIndicateStatus");
    if (record == nullptr || !IndicationAllowed(machine, record, "NdisMIndicateStatus")) {
        return;
    }
    // The copy of the shared pointer keeps the function alive if another thread replaces on_status
    // during the call. The call itself happens after the lock is released, so a handler that leads
    // to another indication does not deadlock on indications_mu.
    std::shared_ptr<std::function<void(AdapterId, NDIS_STATUS)>> handler;
    {
        std::lock_guard<std::mutex> lock(machine.indications_mu);
        handler = machine.on_status;
        if (!handler) {
            // Kept only when no handler takes it. The list and its uncompleted counter are changed
            // together, here and in IndicateStatusComplete, so both places hold indications_mu.
            KeepBounded(record->statuses, record->statuses_uncompleted,
                        StatusIndication{record->id, GeneralStatus, false});
        }
    }
    if (handler) {
        (*handler)(record->id, GeneralStatus);
    }
}

// Acts on the kept statuses alone; an on_status handler is not told of the completion. Unlike the
// indication itself, it does not look at the halted state.
VOID NTAPI IndicateStatusComplete(NDIS_HANDLE MiniportAdapterHandle) {
    Machine::Impl& machine = CurrentImpl("NdisMIndicateStatusComplete");
    AdapterRecord* record = machine.AdapterOf(MiniportAdapterHandle, "NdisMIndicateStatusComplete");
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(machine.indications_mu);
    MarkCompleted(record->statuses, record->statuses_uncompleted);
}

// Filter is the EthDB value from the block, which leads back to the adapter. The header and
// lookahead are delivered either to on_receive as one frame or to the adapter's list as two
// separate parts.
VOID NTAPI EthIndicateReceive(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext, PCHAR Address,
                              PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                              UINT LookaheadBufferSize, UINT PacketSize) {
    (void)MacReceiveContext;
    (void)Address;
    Machine::Impl& machine = CurrentImpl("NdisMEthIndicateReceive");
    if (machine.faults.ShouldFaultIndication()) {
        throw PlatformFault{"NdisMEthIndicateReceive: the indication faulted"};
    }
    // The protocol reads the buffers inside the call, as a bound protocol copies them.
    CheckReadable(HeaderBuffer, HeaderBufferSize,
                  "NdisMEthIndicateReceive: the header buffer faults");
    // Both buffers are checked before the adapter is looked up, so the outcome for an unreadable
    // buffer does not depend on the handle or on the halted state.
    CheckReadable(LookaheadBuffer, LookaheadBufferSize,
                  "NdisMEthIndicateReceive: the lookahead buffer faults");
    AdapterRecord* record = ReceivingAdapter(machine, Filter, "NdisMEthIndicateReceive");
    if (record == nullptr || !IndicationAllowed(machine, record, "NdisMEthIndicateReceive")) {
        return;
    }
    const auto* header = static_cast<const uint8_t*>(HeaderBuffer);
    const auto* lookahead = static_cast<const uint8_t*>(LookaheadBuffer);
    std::shared_ptr<std::function<void(AdapterId, const uint8_t*, size_t)>> handler;
    {
        std::lock_guard<std::mutex> lock(machine.indications_mu);
        // Reading the handler and keeping the frame happen under one lock, so a handler installed
        // meanwhile cannot slip in between the decision and the insertion.
        handler = machine.on_receive;
        if (!handler) {
            ReceivedFrame frame;
            frame.adapter = record->id;
            // Both parts are copied because the driver may reuse its buffers once the indication
            // returns.
            frame.header.assign(header, header + HeaderBufferSize);
            frame.lookahead.assign(lookahead, lookahead + LookaheadBufferSize);
            // The driver's stated size is kept beside the bytes, as it can exceed what the
            // lookahead holds.
            frame.packet_size = PacketSize;
            KeepBounded(record->received, record->received_uncompleted, std::move(frame));
            return;
        }
    }
    // The two parts may lie in unrelated buffers, while the handler takes one pointer and one
    // length. A 14-byte header with 100 bytes of lookahead arrives as 114 bytes, whatever
    // PacketSize says. The joined copy is local, so the pointer is good only during the call.
    Bytes frame(header, header + HeaderBufferSize);
    frame.insert(frame.end(), lookahead, lookahead + LookaheadBufferSize);
    (*handler)(record->id, frame.data(), frame.size());
}

// Marks what EthIndicateReceive kept; frames that went to on_receive are not in that list. A
// halted adapter is accepted here without a report.
VOID NTAPI EthIndicateReceiveComplete(PETH_FILTER Filter) {
    Machine::Impl& machine = CurrentImpl("NdisMEthIndicateReceiveComplete");
    AdapterRecord* record = ReceivingAdapter(machine, Filter, "NdisMEthIndicateReceiveComplete");
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(machine.indications_mu);
    MarkCompleted(record->received, record->received_uncompleted);
}

}  // namespace

// Fills the block that the driver receives as its adapter handle. The name is not copied:
// MiniportName points into wide_name, so that string must neither change nor go away while the
// block is in use.
void InitializeMiniportBlock(AdapterRecord* record) {
    NDIS_MINIPORT_BLOCK& block = record->block.ndis;
    // The fields ahead of the name hold pointers, as they would on the real system: a driver that
    // looks for the name at another architecture's offset finds no name there.
    block.DriverHandle = record;
    const std::u16string& name = record->wide_name;
    // The byte counts are 16 bits wide. At the limit of 0x7FFE characters the length is 0xFFFC and
    // the maximum, with the terminator, 0xFFFE; a name of 0x8000 characters would otherwise wrap
    // to a length of 0.
    const size_t bytes = std::min<size_t>(name.size(), 0x7FFE) * sizeof(WCHAR);
    block.MiniportName = {USHORT(bytes), USHORT(bytes + sizeof(WCHAR)),
                          const_cast<PWSTR>(name.c_str())};
    block.MediaType = NdisMedium802_3;
    // The block's own address serves as the filter, so ReceivingAdapter can cast it back and find
    // the record through AdapterOf like any other adapter handle.
    block.EthDB = reinterpret_cast<PETH_FILTER>(&record->block);
    SetIndicationHandlers(record, false);
    record->block.magic = kAdapterMagic;
    record->block.record = record;
}

// Stores the plain function pointers first and swaps in boundary stubs only when asked to, and
// only in a build with QEV_IMAGE_HOST. Elsewhere the flag has no effect. Calling it again replaces
// all four handlers together.
void SetIndicationHandlers(AdapterRecord* record, bool through_boundaries) {
    NDIS_MINIPORT_BLOCK& block = record->block.ndis;
    block.EthRxIndicateHandler = EthIndicateReceive;
    block.EthRxCompleteHandler = EthIndicateReceiveComplete;
    block.StatusHandler = IndicateStatus;
    block.StatusCompleteHandler = IndicateStatusComplete;
#if QEV_IMAGE_HOST
    if (through_boundaries) {
        // Named as the kernel headers' macros that call through these fields; on x86 their
        // stubs return popping the handlers' stdcall arguments.
        auto stub = [](auto routine, const char* name) {
            // The stub is cast back to the handler's own pointer type, and the argument size is
            // derived from the same routine, so a changed signature carries through to both.
            return reinterpret_cast<decltype(routine)>(ImageBoundary(
                reinterpret_cast<void*>(routine), "NDIS.SYS", name, ArgumentBytesOf(routine)));
        };
        block.EthRxIndicateHandler = stub(EthIndicateReceive, "NdisMEthIndicateReceive");
        block.EthRxCompleteHandler =
            stub(EthIndicateReceiveComplete, "NdisMEthIndicateReceiveComplete");
        block.StatusHandler = stub(IndicateStatus, "NdisMIndicateStatus");
        block.StatusCompleteHandler = stub(IndicateStatusComplete, "NdisMIndicateStatusComplete");
    }
#else
    (void)through_boundaries;
#endif
}

}  // namespace qev

using qev::CurrentImpl;
using qev::Format;
using qev::ReportViolation;

// The handle given out is the address of the new wrapper, which WrapperOf later compares.
// SystemSpecific1 is the driver object, from which NdisMRegisterDevice takes the owner of its
// devices.
VOID NTAPI NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                                 PVOID SystemSpecific2, PVOID SystemSpecific3) {
    (void)SystemSpecific2;
    (void)SystemSpecific3;
    qev::Machine::Impl& machine = CurrentImpl("NdisInitializeWrapper");
    auto wrapper = std::make_unique<qev::Wrapper>();
    wrapper->driver = static_cast<PDRIVER_OBJECT>(SystemSpecific1);
    *NdisWrapperHandle = wrapper.get();
    // Moving the unique pointer does not move the wrapper, so the handle already written stays
    // valid.
    machine.wrappers.push_back(std::move(wrapper));
}

VOID NTAPI NdisTerminateWrapper(NDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific) {
    (void)SystemSpecific;
    qev::Machine::Impl& machine = CurrentImpl("NdisTerminateWrapper");
    qev::Wrapper* wrapper = machine.WrapperOf(NdisWrapperHandle);
    if (wrapper == nullptr) {
        ReportViolation(Format("NdisTerminateWrapper: %s is not a live wrapper handle",
                               qev::PointerText(NdisWrapperHandle).c_str()));
        return;
    }
    // The wrapper is marked and not erased. Its address therefore stays taken, and a stale handle
    // cannot come to match a wrapper created later.
    wrapper->terminated = true;
    wrapper->miniport = false;
}

// Checks in a fixed order, which decides the status when several things are wrong: injected
// failure, wrapper handle, version, then length and handlers. The wrapper changes only after the
// last check, so a rejected call leaves an earlier registration as it was.
NDIS_STATUS NTAPI NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                        PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                        UINT CharacteristicsLength) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMRegisterMiniport");
    if (auto status = machine.faults.ShouldFail(qev::Service::RegisterMiniport)) {
        return *status;
    }
    qev::Wrapper* wrapper = machine.WrapperOf(NdisWrapperHandle);
    if (wrapper == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    // The 5.0 structure nests the 4.0 one, which nests the 3.0 one. Most handlers sit in the
    // innermost part, but SendPacketsHandler belongs to the 4.0 level and is read separately.
    const NDIS30_MINIPORT_CHARACTERISTICS& c = MiniportCharacteristics->Ndis40Chars.Ndis30Chars;
    W_SEND_PACKETS_HANDLER sendPackets = MiniportCharacteristics->Ndis40Chars.SendPacketsHandler;
    // Only version 5.0 passes; a driver that states 5.1 gets NDIS_STATUS_BAD_VERSION before its
    // length is looked at.
    if (c.MajorNdisVersion != 5 || c.MinorNdisVersion != 0) {
        return NDIS_STATUS_BAD_VERSION;
    }
    // The length must match exactly, not just suffice. Either send handler is enough, and
    // TransferDataHandler may be null.
    if (CharacteristicsLength != sizeof(NDIS50_MINIPORT_CHARACTERISTICS) ||
        c.InitializeHandler == nullptr || c.HaltHandler == nullptr ||
        c.QueryInformationHandler == nullptr || c.SetInformationHandler == nullptr ||
        c.ResetHandler == nullptr || (c.SendHandler == nullptr && sendPackets == nullptr)) {
        return NDIS_STATUS_BAD_CHARACTERISTICS;
    }
    // The handlers are copied, so the driver may build the characteristics in a local variable and
    // drop them after the call.
    wrapper->characteristics = {.HaltHandler = c.HaltHandler,
                                .InitializeHandler = c.InitializeHandler,
                                .QueryInformationHandler = c.QueryInformationHandler,
                                .ResetHandler = c.ResetHandler,
                                .SendHandler = c.SendHandler,
                                .SetInformationHandler = c.SetInformationHandler,
                                .TransferDataHandler = c.TransferDataHandler,
                                .SendPacketsHandler = sendPackets};
    wrapper->miniport = true;
    return NDIS_STATUS_SUCCESS;
}

// Only stores the routine. A wrapper holds one, so a second call replaces the first.
VOID NTAPI NdisMRegisterUnloadHandler(NDIS_HANDLE NdisWrapperHandle, PDRIVER_UNLOAD UnloadHandler) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMRegisterUnloadHandler");
    qev::Wrapper* wrapper = machine.WrapperOf(NdisWrapperHandle);
    if (wrapper == nullptr) {
        ReportViolation("NdisMRegisterUnloadHandler: not a live wrapper handle");
        return;
    }
    wrapper->unload = UnloadHandler;
}

VOID NTAPI NdisMSetAttributesEx(NDIS_HANDLE MiniportAdapterHandle,
                                NDIS_HANDLE MiniportAdapterContext, UINT CheckForHangTimeInSeconds,
                                ULONG AttributeFlags, NDIS_INTERFACE_TYPE AdapterType) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMSetAttributesEx");
    // This must come before the lock below, because AdapterOf takes adapters_mu itself.
    qev::AdapterRecord* record = machine.AdapterOf(MiniportAdapterHandle, "NdisMSetAttributesEx");
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(machine.adapters_mu);
    record->context = MiniportAdapterContext;
    // The context is held in the record and in the block, and both are set under one lock. Code
    // that changes one must change the other, or the two views of the adapter would disagree.
    record->block.ndis.MiniportAdapterContext = MiniportAdapterContext;
    record->check_for_hang_seconds = CheckForHangTimeInSeconds;
    record->attribute_flags = AttributeFlags;
    record->interface_type = AdapterType;
}

VOID NTAPI NdisMRegisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle, PVOID ShutdownContext,
                                               ADAPTER_SHUTDOWN_HANDLER ShutdownHandler) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMRegisterAdapterShutdownHandler");
    qev::AdapterRecord* record =
        machine.AdapterOf(MiniportHandle, "NdisMRegisterAdapterShutdownHandler");
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(machine.adapters_mu);
    record->shutdown_handler = ShutdownHandler;
    record->shutdown_context = ShutdownContext;
    // A separate flag, so that a registration with a null handler still differs from no
    // registration.
    record->shutdown_registered = true;
}

// An adapter with no registered handler is accepted without a report and ends in the same cleared
// state.
VOID NTAPI NdisMDeregisterAdapterShutdownHandler(NDIS_HANDLE MiniportHandle) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMDeregisterAdapterShutdownHandler");
    qev::AdapterRecord* record =
        machine.AdapterOf(MiniportHandle, "NdisMDeregisterAdapterShutdownHandler");
    if (record == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(machine.adapters_mu);
    record->shutdown_handler = nullptr;
    record->shutdown_context = nullptr;
    record->shutdown_registered = false;
}

// The handle is cleared before anything can fail, so a failed open leaves null there. Each
// successful open creates its own object, even for the same adapter, and each needs its own
// NdisCloseConfiguration.
VOID NTAPI NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                 NDIS_HANDLE WrapperConfigurationContext) {
    qev::Machine::Impl& machine = CurrentImpl("NdisOpenConfiguration");
    *ConfigurationHandle = nullptr;
    if (auto status = machine.faults.ShouldFail(qev::Service::OpenConfiguration)) {
        *Status = *status;
        return;
    }
    std::lock_guard<std::mutex> lock(machine.adapters_mu);
    for (auto& [id, record] : machine.adapters) {
        // The context is recognised by address alone: it must point at the config_context member
        // of a known record.
        if (&record->config_context == WrapperConfigurationContext) {
            auto* configuration = new qev::OpenConfiguration();
            configuration->record = record.get();
            // The list holds a plain pointer and acts as the owner until NdisCloseConfiguration
            // deletes the object.
            record->open_configurations.push_back(configuration);
            *ConfigurationHandle = configuration;
            *Status = NDIS_STATUS_SUCCESS;
            return;
        }
    }
    *Status = NDIS_STATUS_FAILURE;
}

// The type stored in the registry decides the type of the result; the requested type is ignored,
// so the caller must look at ParameterType in the answer. The result lives in storage that belongs
// to the open configuration and is valid until that is closed.
VOID NTAPI NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                 NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                 NDIS_PARAMETER_TYPE ParameterType) {
    (void)ParameterType;
    qev::Machine::Impl& machine = CurrentImpl("NdisReadConfiguration");
    *ParameterValue = nullptr;
    std::string name = qev::Narrow(Keyword);
    std::lock_guard<std::mutex> lock(machine.adapters_mu);
    // The lock is already held, as the lookup requires, and stays held while the registry value is
    // copied.
    qev::OpenConfiguration* configuration =
        qev::FindConfigurationLocked(machine, ConfigurationHandle);
    if (configuration == nullptr) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    const qev::Registry& registry = configuration->record->registry;
    auto it = registry.find(name);
    if (it == registry.end()) {
        *Status = NDIS_STATUS_FAILURE;
        return;
    }
    // Each read gets its own storage, so a later read does not overwrite a value handed out
    // earlier, even for the same keyword.
    auto storage = std::make_unique<qev::ParameterStorage>();
    NDIS_CONFIGURATION_PARAMETER& parameter = storage->parameter;
    const qev::RegistryValue& value = it->second;
    switch (value.type) {
        case qev::RegistryValue::Type::Integer:
            parameter.ParameterType = NdisParameterInteger;
            parameter.ParameterData.IntegerData = value.integer;
            break;
        case qev::RegistryValue::Type::String: {
            for (char c : value.text) {
                // Works byte by byte: ASCII is widened and any other byte becomes a question mark,
                // so a two-byte UTF-8 character turns into two of them. Without the UCHAR cast, a
                // signed char above 0x7F would be negative and pass the comparison.
                storage->text += UCHAR(c) < 0x80 ? char16_t(UCHAR(c)) : u'?';
            }
            parameter.ParameterType = NdisParameterString;
            // The same limit as for the adapter's name keeps both byte counts within 16 bits. The
            // maximum includes the terminator that the string keeps after its last character.
            USHORT bytes = USHORT(std::min<size_t>(storage->text.size(), 0x7FFE) * sizeof(WCHAR));
            parameter.ParameterData.StringData = {bytes, USHORT(bytes + sizeof(WCHAR)),
                                                  storage->text.data()};
            break;
        }
        case qev::RegistryValue::Type::Binary:
            storage->binary = value.binary;
            parameter.ParameterType = NdisParameterBinary;
            // The length field has 16 bits. 70000 bytes are stated as 65535, where a bare cast
            // would give 4464. An empty value has length 0 and a null pointer.
            parameter.ParameterData.BinaryData = {
                USHORT(std::min<size_t>(storage->binary.size(), 0xFFFF)),
                storage->binary.empty() ? nullptr : storage->binary.data()};
            break;
    }
    *ParameterValue = &parameter;
    // Only the owning pointer moves; the parameter stays at the address given to the caller.
    configuration->parameters.push_back(std::move(storage));
    *Status = NDIS_STATUS_SUCCESS;
}

// Deleting the configuration also frees the storage of each value read through it, so the driver
// must copy what it wants to keep. The handle is matched by address and not followed, so closing
// twice ends in the report below.
VOID NTAPI NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
    qev::Machine::Impl& machine = CurrentImpl("NdisCloseConfiguration");
    {
        std::lock_guard<std::mutex> lock(machine.adapters_mu);
        for (auto& [id, record] : machine.adapters) {
            auto& open = record->open_configurations;
            for (auto it = open.begin(); it != open.end(); ++it) {
                if (*it == ConfigurationHandle) {
                    delete *it;
                    open.erase(it);
                    // Must leave at once, since the erase has invalidated the iterator that the
                    // loop would advance.
                    return;
                }
            }
        }
    }
    ReportViolation(Format("NdisCloseConfiguration: %s is not an open configuration",
                           qev::PointerText(ConfigurationHandle).c_str()));
}

// Both outputs are cleared first, so each failure leaves them null. The device is built completely
// before it joins the machine's list, and a collision drops it without a trace.
NDIS_STATUS NTAPI NdisMRegisterDevice(NDIS_HANDLE NdisWrapperHandle, PNDIS_STRING DeviceName,
                                      PNDIS_STRING SymbolicName, PDRIVER_DISPATCH MajorFunctions[],
                                      PDEVICE_OBJECT* pDeviceObject,
                                      NDIS_HANDLE* NdisDeviceHandle) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMRegisterDevice");
    *pDeviceObject = nullptr;
    *NdisDeviceHandle = nullptr;
    if (auto status = machine.faults.ShouldFail(qev::Service::RegisterDevice)) {
        return *status;
    }
    qev::Wrapper* wrapper = machine.WrapperOf(NdisWrapperHandle);
    if (wrapper == nullptr || DeviceName == nullptr || SymbolicName == nullptr ||
        MajorFunctions == nullptr) {
        return NDIS_STATUS_FAILURE;
    }
    auto device = std::make_shared<qev::Device>();
    device->name = qev::Narrow(DeviceName);
    device->link = qev::Narrow(SymbolicName);
    if (device->name.empty() || device->link.empty()) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    // Held from the name comparison to the insertion, so two threads registering the same name
    // cannot both find it free.
    std::lock_guard<std::mutex> lock(machine.io_mu);
    for (const auto& other : machine.devices) {
        // Device names and links share one namespace: the new name and the new link are each
        // compared with both names of each registered device, ignoring case. A link that equals
        // another device's name is therefore a collision too.
        for (const std::string* taken : {&other->name, &other->link}) {
            if (strcasecmp(taken->c_str(), device->name.c_str()) == 0 ||
                strcasecmp(taken->c_str(), device->link.c_str()) == 0) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
        }
    }
    // The upper bound is inclusive, so the caller's array needs IRP_MJ_MAXIMUM_FUNCTION + 1
    // entries. The table is copied and may be a local variable of the driver; null entries stay
    // null.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) {
        device->dispatch[i] = MajorFunctions[i];
    }
    device->object.Type = 3;
    device->object.Size = USHORT(sizeof(DEVICE_OBJECT));
    device->object.DriverObject = wrapper->driver;
    device->security = qev::DefaultDeviceSecurity();
    // Only the first device fills the driver object's pointer; later ones leave it alone.
    if (wrapper->driver != nullptr && wrapper->driver->DeviceObject == nullptr) {
        wrapper->driver->DeviceObject = &device->object;
    }
    *pDeviceObject = &device->object;
    *NdisDeviceHandle = device.get();
    machine.devices.push_back(std::move(device));
    return NDIS_STATUS_SUCCESS;
}

// Takes the device out of the list, which frees its names for a new registration, but keeps the
// object itself. A handle that was already deregistered no longer matches and is reported.
NDIS_STATUS NTAPI NdisMDeregisterDevice(NDIS_HANDLE NdisDeviceHandle) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMDeregisterDevice");
    {
        std::lock_guard<std::mutex> lock(machine.io_mu);
        for (auto it = machine.devices.begin(); it != machine.devices.end(); ++it) {
            if (it->get() == NdisDeviceHandle) {
                // This copy of the shared pointer keeps the device alive when its list entry is
                // erased below.
                std::shared_ptr<qev::Device> device = *it;
                device->registered = false;
                PDRIVER_OBJECT driver = device->object.DriverObject;
                // Cleared only if it names this device, so removing a second device does not
                // disturb the first. No remaining device takes its place; the next registration
                // does.
                if (driver != nullptr && driver->DeviceObject == &device->object) {
                    driver->DeviceObject = nullptr;
                }
                machine.devices.erase(it);
                // Retired devices stay allocated, so a device object pointer that is still held
                // elsewhere does not dangle after the deregistration.
                machine.retired.push_back(std::move(device));
                return NDIS_STATUS_SUCCESS;
            }
        }
    }
    ReportViolation(Format("NdisMDeregisterDevice: %s is not a registered device",
                           qev::PointerText(NdisDeviceHandle).c_str()));
    return NDIS_STATUS_FAILURE;
}

// A wait at DISPATCH_LEVEL or above is reported and then skipped, so the caller continues without
// any delay.
VOID NTAPI NdisMSleep(ULONG MicrosecondsToSleep) {
    qev::Machine::Impl& machine = CurrentImpl("NdisMSleep");
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        ReportViolation(
            Format("NdisMSleep(%u) called at IRQL %d (a wait at DISPATCH_LEVEL or above)",
                   unsigned(MicrosecondsToSleep), int(KeGetCurrentIrql())));
        return;
    }
    // The scale shortens or stretches the real wait: 50000 microseconds at a scale of 0.01 become
    // 500, and a scale of 0 removes the wait.
    double real = double(MicrosecondsToSleep) * machine.options.sleep_scale;
    // Tested before rounding, so a scaled wait of 0.9 microseconds is dropped and not rounded up
    // to 1, while 1.5 becomes 2.
    if (real >= 1.0) {
        std::this_thread::sleep_for(std::chrono::microseconds(int64_t(std::llround(real))));
    }
}
