// Helpers of the adapter-life and control-device tests: a fixture with one started adapter, the
// status text and its fields, little-endian words and plain frames.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/control_device.h"
#include "device/error_sites.h"
#include "tests/support/frames.h"
#include "tests/support/machine_test.h"

namespace qev::test {

// The address the driver generates from kGuid.
inline const Bytes kGuidMac = {0x00, 0xFF, 0x0A, 0x1B, 0x2C, 0x3D};
// A second instance GUID, for tests with two adapters.
inline constexpr char kOtherGuid[] = "{11223344-5566-7788-99AA-BBCCDDEEFF00}";

inline Bytes Le32(uint32_t value) {
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}
inline uint32_t Le32At(const Bytes& bytes, size_t offset = 0) {
    uint32_t value = 0;
    if (bytes.size() >= offset + 4) {
        memcpy(&value, bytes.data() + offset, 4);
    }
    return value;
}
// Four IPv4 bytes as they travel: "10.3.0.1" -> 0A 03 00 01.
inline Bytes Ip(const std::string& text) {
    Ipv4Address a = Ip4(text);
    return Bytes(a.begin(), a.end());
}
inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The text up to its NUL.
inline std::string TextOf(const Bytes& bytes) {
    size_t end = 0;
    while (end < bytes.size() && bytes[end] != 0) {
        ++end;
    }
    return std::string(bytes.begin(), bytes.begin() + long(end));
}
inline std::string StatusTextOf(Machine& machine, FileHandle handle) {
    return TextOf(machine.DeviceControl(handle, CtlGetStatusText, {}, 256).data);
}
// The "file/site" between "Err=[" and "]".
inline std::string ErrorFieldOf(const std::string& text) {
    size_t start = text.find("Err=[");
    size_t end = text.find(']', start);
    if (start == std::string::npos || end == std::string::npos) {
        return "<no Err field in: " + text + ">";
    }
    return text.substr(start + 5, end - start - 5);
}
// The site number shown in the status text; 0 before any error.
inline long SiteOf(const std::string& text) {
    std::string field = ErrorFieldOf(text);
    size_t slash = field.rfind('/');
    return slash == std::string::npos ? -1 : std::stol(field.substr(slash + 1));
}
// One bracketed field of the status text: "IrpQ" -> "1,1,16".
inline std::string FieldOf(const std::string& text, const std::string& name) {
    size_t start = text.find(name + "=[");
    size_t end = text.find(']', start);
    if (start == std::string::npos || end == std::string::npos) {
        return "<no " + name + " field in: " + text + ">";
    }
    return text.substr(start + name.size() + 2, end - start - name.size() - 2);
}
// The four state letters.
inline std::string StateOf(const std::string& text) {
    return text.compare(0, 6, "State=") == 0 ? text.substr(6, 4) : "<no state in: " + text + ">";
}

// An Ethernet frame of `length` bytes to a peer, its payload numbered from `seed`.
inline Bytes PlainFrame(size_t length, uint8_t seed = 0) {
    static const Mac kPeer = {0x02, 0x00, 0x00, 0x00, 0x00, 0x07};
    Mac own;
    std::copy(kGuidMac.begin(), kGuidMac.end(), own.begin());
    Bytes payload(length - 14);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = uint8_t(seed + i);
    }
    return EthernetFrame(kPeer, own, 0x88B5, payload);
}

// One started adapter (kGuid), with helpers for its control device.
class DeviceTest : public MachineTest {
  protected:
    Completion Control(FileHandle handle, ULONG code, const Bytes& input, ULONG outputLength = 0) {
        return machine().DeviceControl(handle, code, input, outputLength);
    }
    std::string StatusText(FileHandle handle) { return StatusTextOf(machine(), handle); }
    uint32_t QueryWord(AdapterId adapter, NDIS_OID oid) {
        return Le32At(machine().QueryOid(adapter, oid, 4).data);
    }
    Bytes QueryMac(AdapterId adapter) {
        return machine().QueryOid(adapter, OID_802_3_CURRENT_ADDRESS, 6).data;
    }
    NDIS_STATUS SendFrame(AdapterId adapter, const Bytes& frame, KIRQL irql = PASSIVE_LEVEL) {
        return machine().Send(adapter, PacketSpec::Frame(frame), irql);
    }
    // The devices the driver registered under the given name (0 or 1 of them).
    size_t DevicesNamed(const std::string& adapterName) {
        size_t n = 0;
        for (const DeviceInfo& d : machine().Devices()) {
            n += d.link == LinkNameOf(adapterName);
        }
        return n;
    }
};

}  // namespace qev::test
