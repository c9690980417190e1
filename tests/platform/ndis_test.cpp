// The NDIS library: registration checks, adapters, configuration, handler calls and halting.
#include <future>

#include "tests/platform/test_drivers.h"

namespace qev::test {
namespace {

using PlatformNdisTest = MiniportTest;

// Exercises the simulated NDIS library with a configurable miniport and compares what reached the
// driver's handlers with what the machine recorded or reported. A typical test loads the driver,
// starts an adapter, then acts either as the system, through the machine, or as the driver,
// through the NdisM calls. The registration cases spoil one thing before the load and expect a
// refusal, while the verifier cases misbehave on purpose and look for the report. Settings on
// miniport_ that steer initialization have to be in place before the adapter starts.
struct RegistrationCase {
    const char* name;
    // Runs just before the load, and alters either the handler table or the faults of the current
    // machine.
    std::function<void(MiniportDriver&)> spoil;
    NTSTATUS status;
};

class PlatformRegistrationTest : public MiniportTest,
                                 public ::testing::WithParamInterface<RegistrationCase> {};

// A refusal is an ordinary result: the exact status comes back from the load, no driver stays
// behind and the verifier has nothing to report.
TEST_P(PlatformRegistrationTest, RefusesABadHandlerTableAndLeavesNothingLoaded) {
    GetParam().spoil(miniport_);
    EXPECT_EQ(Load(), GetParam().status);
    EXPECT_FALSE(machine().DriverLoaded());
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

INSTANTIATE_TEST_SUITE_P(
    Tables, PlatformRegistrationTest,
    ::testing::Values(
        RegistrationCase{"Version4",
                         [](MiniportDriver& m) {
                             m.characteristics.Ndis40Chars.Ndis30Chars.MajorNdisVersion = 4;
                         },
                         NDIS_STATUS_BAD_VERSION},
        RegistrationCase{"Version51",
                         [](MiniportDriver& m) {
                             // The major number stays as the driver set it, so a different minor
                             // number alone is enough for a refusal.
                             m.characteristics.Ndis40Chars.Ndis30Chars.MinorNdisVersion = 1;
                         },
                         NDIS_STATUS_BAD_VERSION},
        RegistrationCase{"ShortLength", [](MiniportDriver& m) { m.characteristics_length -= 8; },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"NoSend",
                         [](MiniportDriver& m) {
                             // The table keeps its full length, so the refusal comes from the null
                             // handler and not from the length check.
                             m.characteristics.Ndis40Chars.Ndis30Chars.SendHandler = nullptr;
                         },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"NoHalt",
                         [](MiniportDriver& m) {
                             m.characteristics.Ndis40Chars.Ndis30Chars.HaltHandler = nullptr;
                         },
                         NDIS_STATUS_BAD_CHARACTERISTICS},
        RegistrationCase{"Injected",
                         [](MiniportDriver&) {
                             // The table itself stays intact. The status planted here has to come
                             // back from the load unchanged.
                             Machine::Current().Faults().FailNext(Service::RegisterMiniport,
                                                                  NDIS_STATUS_RESOURCES);
                         },
                         NDIS_STATUS_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlatformNdisTest, TheAdapterHandleHoldsTheNameBehindFourPointers) {
    // 16 bytes in on x86, 32 on x64: the block is laid out as this architecture's would be.
    static_assert(NDIS50_MINIPORT_BLOCK_NAME_OFFSET == 4 * sizeof(void*));
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart({}, "{AB12CD34-0000}");
    EXPECT_EQ(miniport_.block_name, "{AB12CD34-0000}");
    // Length counts bytes, without a terminator: the name has 15 characters, which makes 30 bytes
    // with two-byte WCHARs.
    EXPECT_EQ(miniport_.block_name_string.Length, 15 * sizeof(WCHAR));
    // With four-byte pointers the name itself starts at 4 * 4 = 16, so both reads would see the
    // same string; only a 64-bit build can tell them apart.
    if (sizeof(void*) == 8) {
        // The x86 offset lands on the pointers ahead of the name; read as a counted string they
        // point elsewhere.
        EXPECT_NE(miniport_.block_bytes_at_16.Buffer, miniport_.block_name_string.Buffer);
    }
    AdapterInfo info = machine().Adapter(id);
    EXPECT_TRUE(info.started);
    EXPECT_EQ(info.context, &miniport_);
    EXPECT_EQ(info.attribute_flags, ULONG(NDIS_ATTRIBUTE_DESERIALIZE));
    EXPECT_EQ(info.check_for_hang_seconds, 16u);
    EXPECT_TRUE(info.shutdown_handler_registered);
}

TEST_F(PlatformNdisTest, ReadsEachValueWithItsOwnTypeAndNamesWithoutCase) {
    // The requested types are wrong on purpose: MTU is stored as an integer but asked for as a
    // string, and MiniportName the other way round. The stored type is the one that must come
    // back.
    miniport_.reads = {{"mtu", NdisParameterString},
                       {"MiniportName", NdisParameterInteger},
                       {"Blob", NdisParameterInteger},
                       {"Missing", NdisParameterInteger}};
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AddAndStart({{"MTU", RegistryValue::Integer(9000)},
                 {"MiniportName", RegistryValue::String("{X}")},
                 {"Blob", RegistryValue::Binary({1, 2, 3})}});
    // Checked first, because the lines below index the results in the order of the requests.
    ASSERT_EQ(miniport_.read_status.size(), 4u);
    EXPECT_EQ(miniport_.read_status[0], NDIS_STATUS_SUCCESS);
    EXPECT_EQ(miniport_.read_values[0].ParameterType, NdisParameterInteger);
    EXPECT_EQ(miniport_.read_values[0].ParameterData.IntegerData, 9000u);
    EXPECT_EQ(miniport_.read_values[1].ParameterType, NdisParameterString);
    EXPECT_EQ(miniport_.read_texts[1], u"{X}");
    EXPECT_EQ(miniport_.read_values[2].ParameterType, NdisParameterBinary);
    EXPECT_EQ(miniport_.read_values[2].ParameterData.BinaryData.Length, 3);
    EXPECT_EQ(miniport_.read_status[3], NDIS_STATUS_FAILURE);
}

TEST_F(PlatformNdisTest, OpenConfigurationCanBeMadeToFail) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    // Planted after the load, so it waits for the first adapter whose initialization opens its
    // configuration.
    machine().Faults().FailNext(Service::OpenConfiguration, NDIS_STATUS_RESOURCES);
    AdapterId id = machine().AddAdapter("{A}", {});
    // The planted status passes from the failed open through the driver's initialization to the
    // result of the start.
    EXPECT_EQ(machine().StartAdapter(id), NDIS_STATUS_RESOURCES);
    EXPECT_FALSE(machine().Adapter(id).started);
    // Initialization failed before it left a shutdown handler behind, which is why no violation is
    // expected here, unlike for a failed initialize that keeps one.
    EXPECT_FALSE(machine().Adapter(id).shutdown_handler_registered);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

using VerifierNdisTest = MiniportTest;

TEST_F(VerifierNdisTest, CatchesAConfigurationNeverClosed) {
    miniport_.close_configuration = false;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AddAndStart();
    // The report is there as soon as the start has returned; neither a halt nor an unload is
    // needed to bring it out.
    EXPECT_TRUE(HasViolation({"NdisCloseConfiguration never called"})) << ViolationText();
}

TEST_F(VerifierNdisTest, CatchesAFailedInitializeThatKeepsItsShutdownHandler) {
    // NDIS does not call the halt handler after a failed initialize, so the driver has to
    // deregister its shutdown handler itself before it returns the failure.
    miniport_.initialize_result = NDIS_STATUS_RESOURCES;
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = machine().AddAdapter("{A}", {});
    EXPECT_EQ(machine().StartAdapter(id), NDIS_STATUS_RESOURCES);
    EXPECT_TRUE(HasViolation({"shutdown handler registered"})) << ViolationText();
}

TEST_F(VerifierNdisTest, CatchesAnAdapterNeverHaltedBeforeUnload) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AddAndStart();
    machine().UnloadDriver();
    EXPECT_TRUE(HasViolation({"never halted"})) << ViolationText();
}

TEST_F(PlatformNdisTest, SendsAndInformationRequestsReachTheHandlersUntilHalt) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    // The two buffers hold 100 bytes but the packet declares 80. The handler must see the declared
    // length, not the sum of the buffers.
    EXPECT_EQ(machine().Send(id, PacketSpec{{Bytes(60), Bytes(40)}, 80u, -1, -1}),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(miniport_.last_total_length, 80u);
    EXPECT_EQ(miniport_.last_buffer_count, 2u);
    OidResult query = machine().QueryOid(id, OID_GEN_VENDOR_ID, 8);
    EXPECT_EQ(query.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(query.bytes_written_or_read_set);
    EXPECT_FALSE(query.bytes_needed_set);
    EXPECT_EQ(query.bytes_written_or_read, 4u);
    // The four bytes written are the ULONG 0xFF0A in little-endian order; the rest of the 8-byte
    // buffer stays zero.
    EXPECT_EQ(query.data, (Bytes{0x0A, 0xFF, 0x00, 0x00, 0, 0, 0, 0}));
    // Two bytes cannot hold the four-byte answer, so the query fails and gives the needed size
    // instead.
    OidResult small = machine().QueryOid(id, OID_GEN_VENDOR_ID, 2);
    EXPECT_EQ(small.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_TRUE(small.bytes_needed_set);
    EXPECT_EQ(small.bytes_needed, 4u);
    EXPECT_EQ(machine().SetOid(id, OID_GEN_CURRENT_LOOKAHEAD, Bytes(4)).bytes_written_or_read, 4u);

    machine().HaltAdapter(id);
    EXPECT_EQ(miniport_.halts, 1);
    // After the halt the library itself refuses requests. The count of sends stays at 1, which
    // shows that the handler was not entered.
    EXPECT_EQ(machine().Send(id, PacketSpec::Frame(Bytes(60))), NDIS_STATUS_FAILURE);
    EXPECT_EQ(machine().QueryOid(id, OID_GEN_VENDOR_ID, 8).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(miniport_.sends, 1);
    // Halting an adapter that is already halted does not call the handler again.
    machine().HaltAdapter(id);
    EXPECT_EQ(miniport_.halts, 1);
}

TEST_F(PlatformNdisTest, HaltWaitsForASendInProgress) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // A promise can be set only once, so only the first send through the hook signals and blocks.
    std::atomic<bool> first{true};
    miniport_.in_send = [&] {
        if (first.exchange(false)) {
            entered.set_value();
            released.wait();
        }
    };
    std::thread sender([&] { machine().Send(id, PacketSpec::Frame(Bytes(60)), DISPATCH_LEVEL); });
    // The halt is started only when the send is known to be inside the handler; otherwise it could
    // win the race and the test would prove nothing.
    entered.get_future().wait();
    std::thread halter([&] { machine().HaltAdapter(id); });
    // The halt may begin now; it must not reach the handler before the send returns.
    release.set_value();
    // Both threads use locals of this test by reference, so they are joined before it ends.
    sender.join();
    halter.join();
    EXPECT_EQ(miniport_.halts, 1);
    EXPECT_FALSE(miniport_.halt_saw_send);
}

TEST_F(PlatformNdisTest, ShutdownCallsTheShutdownHandlerAndNothingAfterIt) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    machine().Shutdown();
    EXPECT_EQ(miniport_.shutdowns, 1);
    EXPECT_TRUE(machine().Adapter(id).shut_down);
    EXPECT_EQ(machine().Send(id, PacketSpec::Frame(Bytes(60))), NDIS_STATUS_FAILURE);
    // The shutdown already ended the driver's part, so neither this halt nor the second shutdown
    // below may reach a handler.
    machine().HaltAdapter(id);
    EXPECT_EQ(miniport_.halts, 0);
    machine().Shutdown();
    EXPECT_EQ(miniport_.shutdowns, 1);
}

TEST_F(PlatformNdisTest, IndicationsAreRecordedOrRaiseWhenAsked) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    CHAR header[14] = {1, 2, 3};
    UCHAR body[4] = {9, 8, 7, 6};
    // The lookahead and the packet size are both 4, so the whole body is indicated at once. With
    // the 14-byte header the recorded frame has 18 bytes.
    NdisMEthIndicateReceive(miniport_.adapter_handle, &miniport_, header, 14, body, 4, 4);
    NdisMEthIndicateReceiveComplete(miniport_.adapter_handle);
    NdisMIndicateStatus(miniport_.adapter_handle, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0);
    // Applies to the next indication only. That call raises before anything is recorded, which is
    // why one frame, not two, is expected below.
    machine().Faults().FaultIndications(1);
    bool faulted = false;
    SEH_TRY {
        NdisMEthIndicateReceive(miniport_.adapter_handle, &miniport_, header, 14, body, 4, 4);
    }
    SEH_EXCEPT {
        faulted = true;
    }
    EXPECT_TRUE(faulted);
    auto frames = machine().TakeReceived(id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].completed);
    EXPECT_EQ(frames[0].packet_size, 4u);
    EXPECT_EQ(frames[0].Frame().size(), 18u);
    EXPECT_EQ(frames[0].lookahead, (Bytes{9, 8, 7, 6}));
    // TakeReceived emptied the record when it handed the frames over.
    EXPECT_TRUE(machine().Received(id).empty());
    auto statuses = machine().StatusIndications(id);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, NDIS_STATUS_MEDIA_CONNECT);
    // The receive complete above does not mark status indications; those need their own complete
    // call.
    EXPECT_FALSE(statuses[0].completed);
}

#if defined(__x86_64__)
// What an x64 image does with the kernel headers' indication macros inlined into it: reads the
// handlers and the filter from the block at the offsets of those headers and calls them in the
// Windows x64 convention.
TEST_F(PlatformNdisTest, IndicationsThroughTheBlockAtTheKernelHeadersOffsets) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    const auto* block = static_cast<const uint8_t*>(miniport_.adapter_handle);
    // Reads a pointer-sized value at a byte offset into the block; memcpy avoids any assumption
    // about alignment or type.
    auto at = [&](size_t offset) {
        void* value;
        memcpy(&value, block + offset, sizeof value);
        return value;
    };
    using Receive =
        void(__attribute__((ms_abi))*)(void*, void*, char*, void*, UINT, void*, UINT, UINT);
    using ReceiveComplete = void(__attribute__((ms_abi))*)(void*);
    using Status = void(__attribute__((ms_abi))*)(void*, NDIS_STATUS, void*, UINT);
    using StatusComplete = void(__attribute__((ms_abi))*)(void*);
    // The receive handlers take this filter as their first argument, whereas the status handlers
    // take the adapter handle.
    void* filter = at(400);
    char header[14] = {1, 2, 3};
    UCHAR body[3] = {7, 8, 9};
    // The header is passed twice because an Ethernet header begins with the destination address,
    // so one pointer serves as both the address and the header.
    reinterpret_cast<Receive>(at(640))(filter, nullptr, header, header, 14, body, 3, 3);
    reinterpret_cast<ReceiveComplete>(at(664))(filter);
    reinterpret_cast<Status>(at(688))(miniport_.adapter_handle, NDIS_STATUS_MEDIA_DISCONNECT,
                                      nullptr, 0);
    reinterpret_cast<StatusComplete>(at(696))(miniport_.adapter_handle);
    auto frames = machine().TakeReceived(id);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].header, Bytes(header, header + 14));
    EXPECT_EQ(frames[0].lookahead, (Bytes{7, 8, 9}));
    EXPECT_TRUE(frames[0].completed);
    auto statuses = machine().StatusIndications(id);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, NDIS_STATUS_MEDIA_DISCONNECT);
    EXPECT_TRUE(statuses[0].completed);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}
#endif

// A machine that nobody asks keeps only the latest indications, so that a long run costs the
// same per indication; completes still mark exactly the indications since the last one.
TEST_F(PlatformNdisTest, RecordedIndicationsStayBoundedAndKeepTheLatest) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    // Well above the upper bound of 8192 checked below, so old records must have been dropped by
    // the end.
    constexpr int kIndications = 20000;
    for (int i = 0; i < kIndications; ++i) {
        // The loop index serves as the status, so each surviving record tells which indication it
        // was.
        NdisMIndicateStatus(miniport_.adapter_handle, NDIS_STATUS(i), nullptr, 0);
        if (i % 2 == 1) {
            NdisMIndicateStatusComplete(miniport_.adapter_handle);
        }
    }
    // One more without a complete after it. The last record, 20000, must be unmarked, while 19999
    // before it was odd and therefore completed.
    NdisMIndicateStatus(miniport_.adapter_handle, NDIS_STATUS(kIndications), nullptr, 0);
    auto statuses = machine().StatusIndications(id);
    ASSERT_GE(statuses.size(), 4096u);
    ASSERT_LE(statuses.size(), 8192u);
    // In all 20001 indications were made, numbered from 0. If 5000 were kept, the first would be
    // 20001 - 5000 = 15001 and the last 20000.
    for (size_t i = 0; i < statuses.size(); ++i) {
        // Consecutive and ending with the latest.
        EXPECT_EQ(statuses[i].status, NDIS_STATUS(kIndications + 1 - statuses.size() + i));
    }
    EXPECT_FALSE(statuses.back().completed);
    EXPECT_TRUE(statuses[statuses.size() - 2].completed);

    UCHAR header[14] = {1, 2, 3};
    UCHAR body[4] = {9, 8, 7, 6};
    for (int i = 0; i < kIndications; ++i) {
        // Only the low byte of the index fits, which is enough to recognize the latest frame:
        // 19999 leaves 31.
        body[0] = UCHAR(i);
        NdisMEthIndicateReceive(miniport_.adapter_handle, &miniport_,
                                reinterpret_cast<PCHAR>(header), 14, body, 4, 4);
    }
    auto frames = machine().Received(id);
    ASSERT_GE(frames.size(), 4096u);
    ASSERT_LE(frames.size(), 8192u);
    EXPECT_EQ(frames.back().lookahead[0], UCHAR(kIndications - 1));
    // The loop made no complete call, so every frame still kept is waiting for one.
    EXPECT_FALSE(frames.back().completed);
    NdisMEthIndicateReceiveComplete(miniport_.adapter_handle);
    // The earlier vector is a copy made before the complete, so the record has to be read again.
    // One complete marks all the kept frames, from the oldest to the newest.
    frames = machine().Received(id);
    EXPECT_TRUE(frames.front().completed);
    EXPECT_TRUE(frames.back().completed);
}

TEST_F(VerifierNdisTest, CatchesIndicationsAfterTheHaltReturned) {
    ASSERT_EQ(Load(), STATUS_SUCCESS);
    AdapterId id = AddAndStart();
    machine().HaltAdapter(id);
    CHAR header[14] = {1, 2, 3};
    UCHAR body[4] = {9, 8, 7, 6};
    // The handle saved by the miniport is used once more after the halt. The call returns
    // normally, and the misuse shows only in a report that names the routine.
    NdisMEthIndicateReceive(miniport_.adapter_handle, &miniport_, header, 14, body, 4, 4);
    EXPECT_TRUE(HasViolation({"NdisMEthIndicateReceive", "after its halt handler returned"}))
        << ViolationText();
    NdisMIndicateStatus(miniport_.adapter_handle, NDIS_STATUS_MEDIA_DISCONNECT, nullptr, 0);
    EXPECT_TRUE(HasViolation({"NdisMIndicateStatus", "after its halt handler returned"}))
        << ViolationText();
    // The unbound protocol sees neither.
    EXPECT_TRUE(machine().Received(id).empty());
    EXPECT_TRUE(machine().StatusIndications(id).empty());
}

// A driver entry that sets up the wrapper, registers no miniport and takes the wrapper down again,
// yet returns success.
NTSTATUS NTAPI EntryThatGivesUp(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driver, path, nullptr);
    NdisTerminateWrapper(wrapper, nullptr);
    return STATUS_SUCCESS;
}

TEST_F(PlatformNdisTest, ADriverThatRegistersNothingIsNotLoaded) {
    // The load passes on the entry's own status, so success here does not mean that a driver is
    // loaded; DriverLoaded has to be asked separately.
    EXPECT_EQ(machine().LoadDriver(&EntryThatGivesUp), STATUS_SUCCESS);
    EXPECT_FALSE(machine().DriverLoaded());
    // Loading by path fails before any entry can run when the file does not exist, and that too is
    // not a violation.
    EXPECT_EQ(machine().LoadDriver("/nonexistent/libqevdrv.so"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(machine().Violations().empty()) << ViolationText();
}

}  // namespace
}  // namespace qev::test
