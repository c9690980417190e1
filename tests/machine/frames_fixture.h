// A started adapter whose control device a process holds open with the media connected: the
// state in which frames flow between the system and the process.
#pragma once

#include <string>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "tests/support/frames.h"
#include "tests/support/machine_test.h"

namespace qev::test {

// The address the driver derives from kGuid, and the remote side's in routed mode.
inline constexpr Mac kAdapterMac = {0x00, 0xFF, 0x0A, 0x1B, 0x2C, 0x3D};
inline constexpr Mac kRemoteMac = {0x00, 0xFF, 0x0B, 0x1B, 0x2C, 0x3D};
inline constexpr Mac kPeerMac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

class FramePathTest : public MachineTest {
  protected:
    void SetUp() override {
        MachineTest::SetUp();
        adapter_ = StartAdapter();
        handle_ = OpenDevice();
        ASSERT_EQ(Control(CtlSetMediaState, {1, 0, 0, 0}).status, STATUS_SUCCESS);
    }

    Completion Control(ULONG code, const Bytes& input, ULONG outputLength = 0) {
        return machine().DeviceControl(handle_, code, input, outputLength);
    }
    std::string StatusText() {
        Completion c = Control(CtlGetStatusText, {}, 256);
        return std::string(reinterpret_cast<const char*>(c.data.data()));
    }
    // "Err=[qevdrvr.cpp/1644]" holds 1644.
    bool ShowsSite(ULONG site) {
        return StatusText().find("/" + std::to_string(site) + "]") != std::string::npos;
    }
    uint32_t Counter(NDIS_OID oid) {
        OidResult r = machine().QueryOid(adapter_, oid, 4);
        uint32_t value = 0;
        memcpy(&value, r.data.data(), 4);
        return value;
    }
    NDIS_STATUS Send(const Bytes& frame, KIRQL irql = PASSIVE_LEVEL) {
        return machine().Send(adapter_, PacketSpec::Frame(frame), irql);
    }
    // A frame of `length` bytes to a peer, whose payload starts with `tag`.
    static Bytes TestFrame(size_t length, uint32_t tag = 0, uint16_t type = 0x88B5) {
        Bytes payload(length - 14, 0);
        for (size_t i = 0; i < payload.size() && i < 4; ++i) {
            payload[i] = uint8_t(tag >> (8 * i));
        }
        return EthernetFrame(kPeerMac, kAdapterMac, type, payload);
    }
    static uint32_t TagOf(const Bytes& frame, size_t offset = 14) {
        uint32_t tag = 0;
        for (size_t i = 0; i < 4 && offset + i < frame.size(); ++i) {
            tag |= uint32_t(frame[offset + i]) << (8 * i);
        }
        return tag;
    }

    AdapterId adapter_ = 0;
    FileHandle handle_ = 0;
};

}  // namespace qev::test
