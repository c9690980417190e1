// Routed-mode and DHCP server settings: templates, derived addresses, the server MAC override,
// extra options and the reset.
#include "tests/unit/proto_fixture.h"

namespace qev::test {
namespace {

// Each helper returns a copy of the bytes, so a result taken before a call can be compared with
// the record after it.
class SettingsTest : public ProtoTest {
  protected:
    Bytes Field(const UCHAR* p, size_t n) { return Bytes(p, p + n); }
    // Fourteen bytes make one Ethernet header: six of destination, six of source, two of
    // EtherType.
    Bytes Outbound() { return Field(adapter_->RoutedOutboundHeader, 14); }
    Bytes InboundV4() { return Field(adapter_->RoutedInboundHeaderV4, 14); }
    Bytes InboundV6() { return Field(adapter_->RoutedInboundHeaderV6, 14); }
    Mac ServerMac() { return MacAt(adapter_->DhcpServerMac); }
};

TEST_F(SettingsTest, PointToPointBuildsTheThreeTemplates) {
    ConfigurePointToPoint(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.1")));
    EXPECT_EQ(adapter_->RoutedMode, 1);
    EXPECT_EQ(adapter_->RoutedLocalIp, NetOrder(Ip4("192.168.7.2")));
    EXPECT_EQ(adapter_->RoutedRemoteNet, NetOrder(Ip4("192.168.7.1")));
    // A point-to-point peer is a network of one host. All ones read the same in either byte order,
    // so this value needs no NetOrder.
    EXPECT_EQ(adapter_->RoutedRemoteMask, 0xFFFFFFFFu);
    // Frames to the remote side carry its derived address first and the adapter's own second. The
    // remote address is the adapter's with byte two raised by one: 12 becomes 13.
    EXPECT_EQ(Outbound(), Hex("00 FF 13 34 56 78 00 FF 12 34 56 78 08 00"));
    // Inbound templates swap the two addresses, and the last two bytes tell the protocols apart:
    // 08 00 for IPv4, 86 DD for IPv6.
    EXPECT_EQ(InboundV4(), Hex("00 FF 12 34 56 78 00 FF 13 34 56 78 08 00"));
    EXPECT_EQ(InboundV6(), Hex("00 FF 12 34 56 78 00 FF 13 34 56 78 86 DD"));
}

TEST_F(SettingsTest, PointToPointAcceptsZeroAddresses) {
    // Zero does not mean "off" here: the mode is still switched on, and the templates come out the
    // same because they depend on the adapter's MAC and not on the IP addresses.
    ConfigurePointToPoint(adapter_, 0, 0);
    EXPECT_EQ(adapter_->RoutedMode, 1);
    EXPECT_EQ(adapter_->RoutedRemoteNet, 0u);
    EXPECT_EQ(Outbound(), Hex("00 FF 13 34 56 78 00 FF 12 34 56 78 08 00"));
}

TEST_F(SettingsTest, DhcpServerOutsideTheRemoteNetworkKeepsItsDefaultMac) {
    ConfigurePointToPoint(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.1")));
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.50.10")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.50.1")), 120);
    EXPECT_EQ(adapter_->DhcpEnabled, 1);
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 1);
    EXPECT_EQ(adapter_->DhcpClientIp, NetOrder(Ip4("192.168.50.10")));
    EXPECT_EQ(adapter_->DhcpNetmask, NetOrder(Ip4("255.255.255.0")));
    EXPECT_EQ(adapter_->DhcpServerIp, NetOrder(Ip4("192.168.50.1")));
    EXPECT_EQ(adapter_->DhcpLeaseSeconds, 120u);  // host order, as given
    EXPECT_EQ(ServerMac(), kDefaultServerMac);
}

// One adapter address and the two addresses that must follow from it.
struct DerivedMacCase {
    const char* mac;
    const char* remote;
    const char* server;
};

TEST_F(SettingsTest, DerivedAddressesChangeOnlyByteTwoWithoutCarry) {
    // The remote address adds 1 to byte two (counted from zero) and the server address adds 2,
    // both modulo 256. From FF that gives 00 and 01, from FE it gives FF and 00. Byte one stays as
    // it was, so a carry into it would fail these rows.
    const DerivedMacCase cases[] = {
        {"00:FF:12:34:56:78", "00:FF:13:34:56:78", "00:FF:14:34:56:78"},
        {"00:FF:FF:34:56:78", "00:FF:00:34:56:78", "00:FF:01:34:56:78"},
        {"00:FF:FE:34:56:78", "00:FF:FF:34:56:78", "00:FF:00:34:56:78"},
        {"FF:FF:FF:FF:FF:FF", "FF:FF:00:FF:FF:FF", "FF:FF:01:FF:FF:FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mac);
        // The outputs start as zeros, so the comparison also shows that the bytes the rule leaves
        // unchanged are copied over from the input.
        Mac mac = MacOf(c.mac), remote{}, server{};
        DeriveRemoteMac(mac.data(), remote.data());
        DeriveDefaultDhcpServerMac(mac.data(), server.data());
        EXPECT_EQ(remote, MacOf(c.remote));
        EXPECT_EQ(server, MacOf(c.server));

        // The same rules reach the templates and the server address of a record.
        memcpy(adapter_->MacAddress, mac.data(), 6);
        // The templates are built from MacAddress at the time of the call, so the new address must
        // be in the record before this line.
        ConfigurePointToPoint(adapter_, 0, NetOrder(Ip4("10.0.0.1")));
        ConfigureDhcpServer(adapter_, 0, 0, NetOrder(Ip4("10.9.9.9")), 1);
        EXPECT_EQ(MacAt(adapter_->RoutedOutboundHeader), MacOf(c.remote));
        // The source address starts at offset 6, and in an inbound header that is the remote side.
        EXPECT_EQ(MacAt(adapter_->RoutedInboundHeaderV6 + 6), MacOf(c.remote));
        EXPECT_EQ(ServerMac(), MacOf(c.server));
    }
}

// A network and mask to try, and whether ConfigureSubnet takes them.
struct SubnetCase {
    const char* local;
    const char* network;
    const char* mask;
    bool accepted;
};

TEST_F(SettingsTest, SubnetIsAcceptedOnlyWithoutBitsOutsideItsMask) {
    const SubnetCase cases[] = {
        {"192.168.7.2", "192.168.7.0", "255.255.255.0", true},
        {"192.168.7.2", "192.168.7.1", "255.255.255.0", false},
        {"0.0.0.0", "0.0.0.0", "0.0.0.0", true},
        {"10.0.0.2", "10.0.0.0", "0.0.0.0", false},
        {"10.0.5.2", "10.0.5.0", "255.0.255.0", true},  // the mask need not be contiguous
        {"10.0.5.2", "10.1.5.0", "255.0.255.0", false},
        {"10.0.5.2", "10.0.5.7", "255.255.255.255", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.network) + "/" + c.mask);
        // A refused call leaves older templates in place, so without this reset a refused row
        // would show those of the accepted row before it instead of zeros.
        ResetAddressSettings(adapter_);
        EXPECT_EQ(ConfigureSubnet(adapter_, NetOrder(Ip4(c.local)), NetOrder(Ip4(c.network)),
                                  NetOrder(Ip4(c.mask))),
                  c.accepted ? TRUE : FALSE);
        EXPECT_EQ(adapter_->RoutedMode, c.accepted ? 1 : 0);
        // The three address fields hold what was given either way.
        EXPECT_EQ(adapter_->RoutedLocalIp, NetOrder(Ip4(c.local)));
        EXPECT_EQ(adapter_->RoutedRemoteNet, NetOrder(Ip4(c.network)));
        EXPECT_EQ(adapter_->RoutedRemoteMask, NetOrder(Ip4(c.mask)));
        EXPECT_EQ(Outbound(),
                  c.accepted ? Hex("00 FF 13 34 56 78 00 FF 12 34 56 78 08 00") : Bytes(14, 0));
    }
}

TEST_F(SettingsTest, RefusedSubnetTurnsRoutedModeOffAndLeavesTheRestAlone) {
    ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.0")),
                    NetOrder(Ip4("255.255.255.0")));
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.9.10")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.9.1")), 60);
    Bytes outbound = Outbound(), v4 = InboundV4(), v6 = InboundV6();
    // The refused network would contain the server: the override must not run.
    EXPECT_FALSE(ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")),
                                 NetOrder(Ip4("192.168.9.1")), NetOrder(Ip4("255.255.0.0"))));
    // The earlier, valid subnet does not survive a refused one: the mode goes off while the old
    // templates stay behind. Code that uses the templates therefore has to go by RoutedMode, not
    // by their contents.
    EXPECT_EQ(adapter_->RoutedMode, 0);
    EXPECT_EQ(Outbound(), outbound);
    EXPECT_EQ(InboundV4(), v4);
    EXPECT_EQ(InboundV6(), v6);
    EXPECT_EQ(ServerMac(), kDefaultServerMac);
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 1);
}

// A server address, the order of the two calls, and whether the server should end up with the
// remote MAC.
struct OverrideCase {
    const char* server;
    bool subnetFirst;
    bool overridden;
};

TEST_F(SettingsTest, ServerInsideTheRemoteNetworkTakesTheRemoteMacInEitherOrder) {
    const OverrideCase cases[] = {
        {"192.168.7.254", true, true},
        {"192.168.7.254", false, true},
        {"192.168.9.1", true, false},
        {"192.168.9.1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.server) + (c.subnetFirst ? " subnet first" : " dhcp first"));
        // Routed mode left on by the round before would make "dhcp first" the same as "subnet
        // first".
        ResetAddressSettings(adapter_);
        auto subnet = [&] {
            // A failed ASSERT inside a lambda leaves the lambda and not the test, so the checks
            // below still run and report their own failures.
            ASSERT_TRUE(ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")),
                                        NetOrder(Ip4("192.168.7.0")),
                                        NetOrder(Ip4("255.255.255.0"))));
        };
        auto dhcp = [&] {
            ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.7.2")),
                                NetOrder(Ip4("255.255.255.0")), NetOrder(Ip4(c.server)), 60);
        };
        if (c.subnetFirst) {
            subnet();
            dhcp();
        } else {
            dhcp();
            subnet();
        }
        EXPECT_EQ(ServerMac(), c.overridden ? kRemoteMac : kDefaultServerMac);
        // The MAC and the ARP flag change together: a server that has taken the remote MAC no
        // longer has its ARP requests answered here.
        EXPECT_EQ(adapter_->DhcpAnswerServerArp, c.overridden ? 0 : 1);
        EXPECT_EQ(adapter_->DhcpEnabled, 1);
        EXPECT_EQ(adapter_->RoutedMode, 1);
    }
}

TEST_F(SettingsTest, OverrideIsUndoneOnlyByReconfiguringTheServer) {
    ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.0")),
                    NetOrder(Ip4("255.255.255.0")));
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.7.254")), 60);
    ASSERT_EQ(ServerMac(), kRemoteMac);

    // Moving the remote side away keeps the override.
    ConfigurePointToPoint(adapter_, NetOrder(Ip4("10.0.0.2")), NetOrder(Ip4("10.0.0.1")));
    EXPECT_EQ(ServerMac(), kRemoteMac);
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 0);

    // The same arguments as before give a different result, because this call first puts back the
    // default MAC and the ARP flag and then tests the server against the present remote host,
    // 10.0.0.1.
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.7.254")), 60);
    EXPECT_EQ(ServerMac(), kDefaultServerMac);
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 1);
}

TEST_F(SettingsTest, OverrideNeedsBothFeaturesOn) {
    ConfigureDhcpServer(adapter_, 0, 0, NetOrder(Ip4("192.168.7.254")), 60);
    // The mode flag has to be checked and not just the addresses: with network and mask both zero,
    // server & 0 == 0 holds for any server.
    ApplyServerMacOverride(adapter_);  // routed mode off: nothing moves
    EXPECT_EQ(ServerMac(), kDefaultServerMac);
    ResetAddressSettings(adapter_);
    ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.0")),
                    NetOrder(Ip4("255.255.255.0")));
    // The address is written straight into the record because ConfigureDhcpServer would also
    // switch the server on. It lies inside the subnet, so the cleared enable flag is all that
    // holds the override back.
    adapter_->DhcpServerIp = NetOrder(Ip4("192.168.7.254"));
    ApplyServerMacOverride(adapter_);  // DHCP server off: nothing moves
    // The zeros left by the reset are still there; not even the default MAC has been filled in.
    EXPECT_EQ(ServerMac(), Mac{});
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 0);
}

// A length to offer with the server on or off, and whether it should be taken.
struct ExtraOptionsCase {
    const char* name;
    bool dhcpOn;
    ULONG length;
    bool accepted;
};

TEST_F(SettingsTest, ExtraOptionsAreBoundedAndNeedTheServer) {
    // The limit is 256 bytes inclusive. The huge length has to be refused before anything is
    // copied, as the source buffer holds just 300 bytes.
    const ExtraOptionsCase cases[] = {
        {"257 bytes", true, 257, false},
        {"server off", false, 16, false},
        {"256 bytes", true, 256, true},
        {"0 bytes", true, 0, true},
        {"huge length", true, 0xFFFFFFFFu, false},
    };
    // The first 100 bytes are 0 to 99, none of them equal to the 0xAB offered later, so even a
    // partial copy by a refused call would show.
    Bytes previous(256);
    for (size_t i = 0; i < previous.size(); ++i) {
        previous[i] = uint8_t(i);
    }
    Bytes given(300, 0xAB);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAddressSettings(adapter_);
        // All-zero settings still count as a server that is on, which the next call needs in order
        // to succeed.
        ConfigureDhcpServer(adapter_, 0, 0, 0, 0);
        ASSERT_TRUE(SetDhcpExtraOptions(adapter_, previous.data(), 100));
        if (!c.dhcpOn) {
            // The reset switches the server off and zeroes the length but leaves the option bytes,
            // so putting the length back is enough for the checks on a refused call to apply here
            // too.
            ResetAddressSettings(adapter_);
            adapter_->DhcpExtraOptionsLength = 100;  // as if left by an earlier setting
        }
        EXPECT_EQ(SetDhcpExtraOptions(adapter_, given.data(), c.length), c.accepted ? TRUE : FALSE);
        if (c.accepted) {
            // For the row of 0 bytes this means that an empty setting is accepted and drops the
            // earlier options.
            EXPECT_EQ(adapter_->DhcpExtraOptionsLength, c.length);
            EXPECT_EQ(Field(adapter_->DhcpExtraOptions, c.length), Bytes(c.length, 0xAB));
        } else {
            EXPECT_EQ(adapter_->DhcpExtraOptionsLength, 100u);
            EXPECT_EQ(Field(adapter_->DhcpExtraOptions, 100),
                      Bytes(previous.begin(), previous.begin() + 100));
        }
    }
}

TEST_F(SettingsTest, ReconfiguringTheServerDropsExtraOptionsButKeepsItsMemory) {
    ConfigureDhcpServer(adapter_, 1, 2, 3, 4);
    Bytes options = DhcpOption(15, {'l', 'a', 'n'});
    ASSERT_TRUE(SetDhcpExtraOptions(adapter_, options.data(), ULONG(options.size())));
    adapter_->DhcpDiscoverSeen = 1;
    adapter_->DhcpBadRequests = 3;
    // Extra options have to be set again after each such call, since it zeroes their length. What
    // the server has learned from clients, the discover flag and the bad request count, carries
    // over.
    ConfigureDhcpServer(adapter_, 5, 6, 7, 8);
    EXPECT_EQ(adapter_->DhcpExtraOptionsLength, 0u);
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 1);
    EXPECT_EQ(adapter_->DhcpBadRequests, 3u);
    EXPECT_EQ(adapter_->DhcpClientIp, 5u);
    EXPECT_EQ(adapter_->DhcpLeaseSeconds, 8u);
}

TEST_F(SettingsTest, ResetClearsEverySettingAndNothingElse) {
    ConfigureSubnet(adapter_, NetOrder(Ip4("192.168.7.2")), NetOrder(Ip4("192.168.7.0")),
                    NetOrder(Ip4("255.255.255.0")));
    // The server is kept outside the subnet on purpose of the checks below: inside it the override
    // would already have cleared DhcpAnswerServerArp, and finding 0 after the reset would prove
    // nothing.
    ConfigureDhcpServer(adapter_, NetOrder(Ip4("192.168.7.10")), NetOrder(Ip4("255.255.255.0")),
                        NetOrder(Ip4("192.168.9.1")), 3600);
    Bytes options = DhcpOption(6, {8, 8, 8, 8});
    ASSERT_TRUE(SetDhcpExtraOptions(adapter_, options.data(), ULONG(options.size())));
    adapter_->DhcpDiscoverSeen = 1;
    adapter_->DhcpBadRequests = 3;
    adapter_->Mtu = 1500;
    adapter_->MulticastCount = 2;
    // The reset must not touch the device state inside the same record; a lost pointer here would
    // also leak the queue.
    RingQueue* injectQueue = adapter_->ControlDeviceState.InjectQueue;

    ResetAddressSettings(adapter_);

    EXPECT_EQ(adapter_->RoutedMode, 0);
    EXPECT_EQ(adapter_->RoutedLocalIp, 0u);
    EXPECT_EQ(adapter_->RoutedRemoteNet, 0u);
    EXPECT_EQ(adapter_->RoutedRemoteMask, 0u);
    EXPECT_EQ(Outbound(), Bytes(14, 0));
    EXPECT_EQ(InboundV4(), Bytes(14, 0));
    EXPECT_EQ(InboundV6(), Bytes(14, 0));
    EXPECT_EQ(adapter_->DhcpEnabled, 0);
    EXPECT_EQ(adapter_->DhcpAnswerServerArp, 0);
    EXPECT_EQ(adapter_->DhcpExtraOptionsLength, 0u);
    EXPECT_EQ(adapter_->DhcpClientIp, 0u);
    EXPECT_EQ(adapter_->DhcpNetmask, 0u);
    EXPECT_EQ(adapter_->DhcpServerIp, 0u);
    EXPECT_EQ(adapter_->DhcpLeaseSeconds, 0u);
    // Unlike a reconfiguration of the server, the reset forgets the discover flag and the bad
    // request count.
    EXPECT_EQ(adapter_->DhcpDiscoverSeen, 0);
    EXPECT_EQ(adapter_->DhcpBadRequests, 0u);
    EXPECT_EQ(ServerMac(), Mac{});

    EXPECT_EQ(MacAt(adapter_->BroadcastMac), kBroadcastMac);
    EXPECT_EQ(MacAt(adapter_->MacAddress), kAdapterMac);
    // The option bytes themselves stay. The zero length is what makes them invalid.
    EXPECT_EQ(Field(adapter_->DhcpExtraOptions, options.size()), options);
    EXPECT_EQ(adapter_->Mtu, 1500u);
    EXPECT_EQ(adapter_->MulticastCount, 2u);
    EXPECT_EQ(adapter_->ControlDeviceState.InjectQueue, injectQueue);
}

}  // namespace
}  // namespace qev::test
