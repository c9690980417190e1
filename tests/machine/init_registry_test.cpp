// Starting an adapter from its registry values: medium, MTU, MAC address, name, media policy and
// the attributes given to NDIS.
#include <optional>

#include "tests/machine/device_test_support.h"

namespace qev::test {
namespace {

// Starts adapters from hand-made registry values and checks what the driver made of them, through
// OID queries, the device's control codes and its status text. The table-driven tests do one start
// per row and halt each adapter that started before going on, so a row does not meet the adapter
// of the row before. Starts that have to succeed mostly go through StartAdapter. Starts that may
// be refused go through StartRaw or the machine itself, which hand back the status, and
// ExpectNothingLeft then compares the machine with its state before the start.
class InitRegistryTest : public DeviceTest {
  protected:
    // Starts an adapter named kGuid with exactly these registry values (no MiniportName unless
    // given).
    NDIS_STATUS StartRaw(const Registry& registry,
                         std::vector<NDIS_MEDIUM> media = {NdisMedium802_3},
                         AdapterId* id = nullptr, const std::string& name = kGuid) {
        AdapterId added = machine().AddAdapter(name, registry);
        // The id is handed out before the start is tried, so a caller can inspect the adapter even
        // when the start is refused.
        if (id != nullptr) {
            *id = added;
        }
        return machine().StartAdapter(added, media);
    }
    // Holds the name and nothing else, so MTU, MAC address and media policy are absent and the
    // driver has to fall back on its defaults.
    Registry Named(const std::string& name = kGuid) {
        Registry registry;
        registry["MiniportName"] = RegistryValue::String(name);
        return registry;
    }
    // What a refused start must leave: no device, no shutdown handler, no memory of its own.
    void ExpectNothingLeft(AdapterId id, int64_t blocksBefore) {
        EXPECT_TRUE(machine().Devices().empty());
        EXPECT_FALSE(machine().Adapter(id).shutdown_handler_registered);
        // Compared with a count taken before the start rather than with zero: blocks that were
        // live already are not the refused start's doing.
        EXPECT_EQ(machine().LiveBlocks(), blocksBefore)
            << ::testing::PrintToString(machine().LiveBlockReport());
    }
};

TEST_F(InitRegistryTest, MtuIsTakenAsSignedAndClamped) {
    struct Case {
        std::optional<RegistryValue> value;
        uint32_t mtu;
    };
    // The accepted range is 576 to 65536 and the stored word is read as signed. uint32_t(-5) is
    // 0xFFFFFFFB, which unsigned would be huge and clamp to 65536; read as -5 it clamps to 576.
    // 0x7FFFFFFF is the largest positive value and goes to the upper bound. A missing value, or
    // digits stored as text, gives the default of 1500 and not a bound.
    const Case cases[] = {
        {RegistryValue::Integer(100), 576},           {RegistryValue::Integer(576), 576},
        {RegistryValue::Integer(577), 577},           {RegistryValue::Integer(9000), 9000},
        {RegistryValue::Integer(65536), 65536},       {RegistryValue::Integer(70000), 65536},
        {RegistryValue::Integer(uint32_t(-5)), 576},  {RegistryValue::Integer(0x80000000u), 576},
        {RegistryValue::Integer(0x7FFFFFFFu), 65536}, {std::nullopt, 1500},
        {RegistryValue::String("9000"), 1500},
    };
    for (const Case& c : cases) {
        // The trace shows the number and the text side by side, as a row uses only one of them.
        SCOPED_TRACE(c.value ? std::to_string(c.value->integer) + "/" + c.value->text : "absent");
        Registry values;
        if (c.value) {
            values["MTU"] = *c.value;
        }
        AdapterId id = StartAdapter(values);
        EXPECT_EQ(QueryWord(id, OID_GEN_MAXIMUM_FRAME_SIZE), c.mtu);
        FileHandle handle = OpenDevice();
        // The device reports the MTU on a path of its own, so both answers are checked against the
        // same clamped value.
        Completion mtu = Control(handle, CtlGetMtu, {}, 4);
        EXPECT_EQ(mtu.status, STATUS_SUCCESS);
        EXPECT_EQ(Le32At(mtu.data), c.mtu);
        machine().HaltAdapter(id);
    }
}

TEST_F(InitRegistryTest, MacTextIsParsedOrTheAddressIsGenerated) {
    struct Case {
        const char* text;
        Bytes address;  // empty: generated from the name
    };
    const Bytes expected = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    // With separators the text needs six fields of hex digits, and an empty field counts as zero:
    // "00--11-22-33-44" splits into 00, nothing, 11, 22, 33, 44 and gives 00 00 11 22 33 44. One
    // separator after the sixth field is tolerated, a seventh field is not. Without separators
    // twelve digits are taken in pairs. Five fields, a space as separator or a character that is
    // no hex digit makes the whole text unusable; no part of it is kept.
    const Case cases[] = {
        {"00-FF-12-34-56-78", expected},
        {"00:ff:12:34:56:78", expected},
        {"00.FF.12.34.56.78", expected},
        {"00FF12345678", expected},
        {"0-F-1-2-3-4", {0x00, 0x0F, 0x01, 0x02, 0x03, 0x04}},
        {"00-11-22-33-44-", {0x00, 0x11, 0x22, 0x33, 0x44, 0x00}},
        {"00-11-22-33-44-55-", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00--11-22-33-44", {0x00, 0x00, 0x11, 0x22, 0x33, 0x44}},
        {"-00-11-22-33-44", {0x00, 0x00, 0x11, 0x22, 0x33, 0x44}},
        {"123456789ABC", {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}},
        {"aA:cD:eF:01:23:45", {0xAA, 0xCD, 0xEF, 0x01, 0x23, 0x45}},
        {"1234567", {}},
        {"00-11-22-33-44", {}},
        {"00-11-22-33-44-55-66", {}},
        {"00 11 22 33 44 55", {}},
        {"00-11-22-33-44-5G", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("MAC \"") + c.text + "\"");
        AdapterId id = StartAdapter({{"MAC", RegistryValue::String(c.text)}});
        EXPECT_EQ(QueryMac(id), c.address.empty() ? kGuidMac : c.address);
        // The permanent address has to agree with QueryMac in both kinds of row, parsed and
        // generated.
        EXPECT_EQ(machine().QueryOid(id, OID_802_3_PERMANENT_ADDRESS, 6).data, QueryMac(id));
        machine().HaltAdapter(id);
    }
}

// An adapter cannot send from a group address or from the empty address: such a text counts as
// unusable, and the address is generated. The unicast neighbours of each are kept.
TEST_F(InitRegistryTest, GroupOrEmptyMacTextGivesTheGeneratedAddress) {
    struct Case {
        const char* text;
        Bytes address;  // empty: generated from the name
    };
    // The lowest bit of the first byte marks a group address: 0x01, 0x33, 0xAB and 0xFF have it
    // set, 0x02 and 0xFE do not. 00-00-5E-00-00-01 differs from the first row in that bit alone
    // and is kept, as is 00-00-00-00-00-01, one bit away from the empty address.
    const Case cases[] = {
        {"01-00-5E-00-00-01", {}},
        {"FF-FF-FF-FF-FF-FF", {}},
        {"00-00-00-00-00-00", {}},
        {"33:33:00:00:00:01", {}},
        {"aB:cD:eF:01:23:45", {}},
        {"-----", {}},  // six empty fields: six zero bytes
        {"0-0-0-0-0-0", {}},
        {"00-00-5E-00-00-01", {0x00, 0x00, 0x5E, 0x00, 0x00, 0x01}},
        {"02-00-00-00-00-00", {0x02, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"00-00-00-00-00-01", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"FE-FF-FF-FF-FF-FF", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("MAC \"") + c.text + "\"");
        AdapterId id = StartAdapter({{"MAC", RegistryValue::String(c.text)}});
        EXPECT_EQ(QueryMac(id), c.address.empty() ? kGuidMac : c.address);
        machine().HaltAdapter(id);
    }
}

// An integer is not turned into address text, and its wrong type does not fail the start: the
// adapter comes up with the generated address.
TEST_F(InitRegistryTest, MacValueOfAnotherTypeIsIgnored) {
    AdapterId id = StartAdapter({{"MAC", RegistryValue::Integer(0x12345678)}});
    EXPECT_EQ(QueryMac(id), kGuidMac);
}

TEST_F(InitRegistryTest, GeneratedAddressSpellsTheFirstEightDigitsAfterTheBrace) {
    struct Case {
        const char* name;
        Bytes address;
    };
    // The address is 00 FF followed by four bytes built from hex digit pairs. Digits before the
    // first brace do not count and other characters after it are skipped: "12{34}56{78}" yields
    // 34, 56, 78 and then 00, as the digits run out. A digit without a partner is dropped, so
    // "{123}" gives 12 and "{1}" gives only zeros. Digits past the eighth are ignored, like the 23
    // in the second row.
    const Case cases[] = {
        {kGuid, kGuidMac},
        {"Adapter 7{AB-cd-Ef-01-23}", {0x00, 0xFF, 0xAB, 0xCD, 0xEF, 0x01}},
        {"12{34}56{78}", {0x00, 0xFF, 0x34, 0x56, 0x78, 0x00}},
        {"{zz12}", {0x00, 0xFF, 0x12, 0x00, 0x00, 0x00}},
        {"{1}", {0x00, 0xFF, 0x00, 0x00, 0x00, 0x00}},
        {"{123}", {0x00, 0xFF, 0x12, 0x00, 0x00, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AdapterId id = StartAdapter({}, c.name);
        EXPECT_EQ(QueryMac(id), c.address);
        EXPECT_EQ(DevicesNamed(c.name), 1u);
        machine().HaltAdapter(id);
    }
}

// The refusal carries NDIS_STATUS_RESOURCES, the same status as a start that finds no name at all,
// so the status alone does not tell the two apart.
TEST_F(InitRegistryTest, NameWithoutBraceFailsWithNothingLeft) {
    int64_t before = machine().LiveBlocks();
    AdapterId id = 0;
    EXPECT_EQ(StartRaw(Named("no-brace-here"), {NdisMedium802_3}, &id), NDIS_STATUS_RESOURCES);
    ExpectNothingLeft(id, before);
}

TEST_F(InitRegistryTest, MediumArrayNeeds802_3) {
    struct Case {
        std::vector<NDIS_MEDIUM> media;
        NDIS_STATUS status;
        UINT selected;
    };
    // The selection is an index into the offered array. In the third row 802.3 stands at 2 and
    // again at 3, and the first of them must be reported. An empty array is refused just like one
    // that lacks 802.3.
    const Case cases[] = {
        {{NdisMedium802_5, NdisMediumFddi}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
        {{}, NDIS_STATUS_UNSUPPORTED_MEDIA, 0},
        {{NdisMedium802_5, NdisMediumWan, NdisMedium802_3, NdisMedium802_3},
         NDIS_STATUS_SUCCESS,
         2},
        {{NdisMedium802_3}, NDIS_STATUS_SUCCESS, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.media));
        int64_t before = machine().LiveBlocks();
        AdapterId id = machine().AddAdapter(kGuid, Named());
        // No array in the table has an index 99, so a successful start that never wrote the
        // selection fails the comparison below.
        UINT selected = 99;
        EXPECT_EQ(machine().StartAdapter(id, c.media, &selected), c.status);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(selected, c.selected);
            machine().HaltAdapter(id);
        } else {
            ExpectNothingLeft(id, before);
        }
    }
}

TEST_F(InitRegistryTest, AttributesAndShutdownHandlerAreGivenToNdis) {
    AdapterId id = StartAdapter();
    AdapterInfo info = machine().Adapter(id);
    EXPECT_EQ(info.attribute_flags, 0x63u);
    EXPECT_EQ(info.check_for_hang_seconds, 16u);
    EXPECT_EQ(info.interface_type, NdisInterfaceInternal);
    EXPECT_TRUE(info.shutdown_handler_registered);
    EXPECT_NE(info.context, nullptr);
    EXPECT_EQ(QueryWord(id, OID_GEN_CURRENT_LOOKAHEAD), 1514u);
    EXPECT_EQ(QueryWord(id, OID_GEN_MEDIA_IN_USE), uint32_t(NdisMedium802_3));
    FileHandle handle = OpenDevice();
    // Fresh from its start the adapter is active (A), has no power state to show (?) and its media
    // is not pinned (c).
    EXPECT_EQ(StateOf(StatusText(handle)), "AT?c");
}

// The platform keeps the name where this architecture's NDIS 5.0 would (32 bytes in on x64, 16 on
// x86, with pointers ahead of it): a driver reading at the other offset finds no name.
TEST_F(InitRegistryTest, Ndis50FallbackTakesTheNameKeptBehindTheHandle) {
    const std::string name = "{DEADBEEF-0000-1111-2222-333344445555}";
    struct Case {
        const char* what;
        std::optional<RegistryValue> miniportName;
        std::optional<RegistryValue> version;
        NDIS_STATUS status;
    };
    // The fallback needs NdisVersion to be the integer 0x50000. That is 327680 in decimal, yet the
    // same number stored as text does not count, and neither does a missing version or 0x40000.
    const Case cases[] = {
        {"version 5.0, no name", std::nullopt, RegistryValue::Integer(0x50000),
         NDIS_STATUS_SUCCESS},
        {"no version, no name", std::nullopt, std::nullopt, NDIS_STATUS_RESOURCES},
        {"version 4.0, no name", std::nullopt, RegistryValue::Integer(0x40000),
         NDIS_STATUS_RESOURCES},
        {"version as text", std::nullopt, RegistryValue::String("327680"), NDIS_STATUS_RESOURCES},
        // A name that was read but is no string is not replaced by the fallback.
        {"name of another type", RegistryValue::Integer(7), RegistryValue::Integer(0x50000),
         NDIS_STATUS_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Registry registry;
        if (c.miniportName) {
            registry["MiniportName"] = *c.miniportName;
        }
        if (c.version) {
            registry["NdisVersion"] = *c.version;
        }
        int64_t before = machine().LiveBlocks();
        AdapterId id = 0;
        // The name is given to the machine only as the adapter's own and is not in the registry,
        // so a start that succeeds must have found it through the fallback.
        EXPECT_EQ(StartRaw(registry, {NdisMedium802_3}, &id, name), c.status);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(DevicesNamed(name), 1u);
            // The first eight digits, DEADBEEF, come back in the address, which shows that the
            // fallback read the right text and not merely some text with a brace.
            EXPECT_EQ(QueryMac(id), Bytes({0x00, 0xFF, 0xDE, 0xAD, 0xBE, 0xEF}));
            machine().HaltAdapter(id);
        } else {
            ExpectNothingLeft(id, before);
        }
    }
}

TEST_F(InitRegistryTest, MediaStatusPinsTheMediaConnected) {
    struct Case {
        std::optional<RegistryValue> value;
        uint32_t connectStatus;
        char policyLetter;
    };
    // The whole integer is tested for being non-zero: 0x100 has a zero low byte and still pins the
    // media. A text "1" has the wrong type and counts as absent.
    const Case cases[] = {
        {RegistryValue::Integer(1), NdisMediaStateConnected, 'C'},
        {RegistryValue::Integer(0x100), NdisMediaStateConnected, 'C'},
        {RegistryValue::Integer(0), NdisMediaStateDisconnected, 'c'},
        {RegistryValue::String("1"), NdisMediaStateDisconnected, 'c'},
        {std::nullopt, NdisMediaStateDisconnected, 'c'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policyLetter);
        Registry values;
        if (c.value) {
            values["MediaStatus"] = *c.value;
        }
        AdapterId id = StartAdapter(values);
        EXPECT_EQ(QueryWord(id, OID_GEN_MEDIA_CONNECT_STATUS), c.connectStatus);
        FileHandle handle = OpenDevice();
        // The fourth character of the state word carries the policy: C while pinned, c otherwise.
        EXPECT_EQ(StateOf(StatusText(handle))[3], c.policyLetter);
        // Even a pinned adapter comes up without an indication; the connected state is seen by
        // asking for it.
        EXPECT_TRUE(machine().StatusIndications(id).empty());
        machine().HaltAdapter(id);
    }
}

}  // namespace
}  // namespace qev::test
