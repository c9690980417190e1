// The whole send path: arbitrary packets into the send handler, with whatever modes and settings
// the input chooses, and reads and injected answers drained as they come. Any verifier finding,
// leak or sanitizer report is a finding.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "device/control_device.h"
#include "platform/machine.h"

namespace {

constexpr char kGuid[] = "{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}";
// Contains the same GUID as kGuid; if only one of them changes, Open fails and every input aborts.
constexpr char kLink[] = "\\DosDevices\\Global\\{0A1B2C3D-4E5F-A0B1-C2D3-E4F5A6B7C8D9}.qev";

// Reads the input front to back; past its end everything is zero.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // Ends the action loop, which is finite because each round consumes at least its action byte.
    bool empty() const { return offset_ >= size_; }
    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // The first byte is the lowest: 01 02 00 00 reads as 0x0201.
    uint32_t Word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= uint32_t(Byte()) << (8 * i);
        }
        return v;
    }
    // Returns fewer than n bytes when the input runs short, unlike Byte and Word, which pad with
    // zeros: with 2 bytes left, Take(5) gives 2.
    qev::Bytes Take(size_t n) {
        n = std::min(n, size_ - std::min(offset_, size_));
        qev::Bytes out(data_ + offset_, data_ + offset_ + n);
        offset_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Loads the driver and starts one adapter. Both stay up for all inputs; only the file handle is
// opened anew for each.
struct Rig {
    std::unique_ptr<qev::Machine> machine;
    qev::AdapterId adapter = 0;

    Rig() {
        qev::MachineOptions options;
        options.on_violation = qev::VerifierAction::Abort;
        options.record_allocation_stacks = false;
        options.sleep_scale = 0.0;
        machine = std::make_unique<qev::Machine>(options);
        if (machine->LoadDriver(&DriverEntry) != STATUS_SUCCESS) {
            std::abort();
        }
        qev::Registry registry;
        registry["MiniportName"] = qev::RegistryValue::String(kGuid);
        adapter = machine->AddAdapter(kGuid, registry);
        if (machine->StartAdapter(adapter) != NDIS_STATUS_SUCCESS) {
            std::abort();
        }
    }
};

Rig& TheRig() {
    static Rig* rig = new Rig();
    return *rig;
}

// Always n bytes long, zero-padded, so the control inputs built from it keep their fixed size even
// at the end of the input.
qev::Bytes AddressBytes(Input& in, size_t n) {
    qev::Bytes out(n);
    for (auto& b : out) {
        b = in.Byte();
    }
    return out;
}

// Bits of the first byte choose the requests: 27 (1 + 2 + 8 + 16) sets DHCP, its options and
// point-to-point, and the subnet bit is passed over. The results are not looked at, since a
// refused setting is as good a case as an accepted one.
void Configure(qev::Machine& m, qev::FileHandle h, Input& in) {
    uint8_t modes = in.Byte();
    // Addresses come mostly from a small set, so that the responders' rules can match.
    auto address = [&in] {
        static const uint8_t kChoices[][4] = {
            {10, 0, 0, 1}, {10, 0, 0, 2}, {192, 168, 7, 0}, {192, 168, 7, 2}, {0, 0, 0, 0}};
        uint8_t pick = in.Byte();
        qev::Bytes out(4);
        // 200 of the 256 values use the table, 40 for each entry: 7 gives entry 2, 192.168.7.0.
        // The rest take four raw bytes.
        if (pick < 5 * 40) {
            memcpy(out.data(), kChoices[pick % 5], 4);
        } else {
            out = AddressBytes(in, 4);
        }
        return out;
    };
    if (modes & 1) {
        qev::Bytes input = address();
        qev::Bytes mask = address();
        qev::Bytes server = address();
        input.insert(input.end(), mask.begin(), mask.end());
        input.insert(input.end(), server.begin(), server.end());
        qev::Bytes lease = AddressBytes(in, 4);
        input.insert(input.end(), lease.begin(), lease.end());
        m.DeviceControl(h, CtlSetDhcpServer, input, 0);
        if (modes & 2) {
            // The length byte alone reaches 255; the extra 100 stretches that to 355, past the 256
            // bytes of options the driver accepts.
            m.DeviceControl(h, CtlSetDhcpOptions, in.Take(in.Byte() + (modes & 4 ? 100 : 0)), 0);
        }
    }
    if (modes & 8) {
        qev::Bytes input = address();
        qev::Bytes remote = address();
        input.insert(input.end(), remote.begin(), remote.end());
        m.DeviceControl(h, CtlSetPointToPoint, input, 0);
    } else if (modes & 16) {
        qev::Bytes input = address();
        for (int i = 0; i < 2; ++i) {
            qev::Bytes more = address();
            input.insert(input.end(), more.begin(), more.end());
        }
        m.DeviceControl(h, CtlSetSubnet, input, 0);
    }
    // Sent for every input, so the media state is never inherited from the one before.
    m.DeviceControl(h, CtlSetMediaState, {uint8_t(modes & 32 ? 0 : 1), 0, 0, 0}, 0);
}

// The low two bits of the shape give one to four buffers, each of 0 to 2047 bytes, or less when
// the input runs out.
qev::PacketSpec NextPacket(Input& in) {
    qev::PacketSpec packet;
    uint8_t shape = in.Byte();
    size_t buffers = 1 + (shape & 3);
    for (size_t i = 0; i < buffers; ++i) {
        size_t length = in.Byte() | size_t(in.Byte() & 0x7) << 8;
        packet.buffers.push_back(in.Take(length));
    }
    if (shape & 0x10) {
        // Overrides the length with one unrelated to the buffers, up to 131071 and so beyond 16
        // bits.
        packet.stated_length = in.Word() & 0x1FFFF;
    }
    if (shape & 0x20) {
        // The remainder keeps the index on a buffer that exists.
        packet.faulting_buffer = int(in.Byte() % buffers);
    }
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = TheRig();
    qev::Machine& m = *rig.machine;
    qev::FileHandle h = 0;
    if (m.Open(kLink, qev::Identity::Administrator, &h) != STATUS_SUCCESS) {
        std::abort();
    }
    Input in(data, size);
    Configure(m, h, in);
    std::vector<qev::RequestId> reads;
    while (!in.empty()) {
        uint8_t action = in.Byte();
        if (action < 200) {
            // Odd actions send at DISPATCH_LEVEL, even ones at PASSIVE_LEVEL.
            m.Send(rig.adapter, NextPacket(in), action & 1 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        } else if (action < 230) {
            reads.push_back(m.ReadAsync(h, in.Byte() % 3 == 0 ? 60 : 65535));
        } else if (action < 240 && !reads.empty()) {
            // Ids are never removed, so a read may be cancelled after it completed or a second
            // time. With no reads yet, actions 230 to 239 drain instead.
            m.Cancel(reads[in.Byte() % reads.size()]);
        } else {
            // The DPCs run first, so that what they hand up can be taken at once.
            m.RunQueuedDpcs();
            m.TakeReceived(rig.adapter);
        }
    }
    // The close flushes what is left; nothing may stay behind but the adapter's own blocks.
    // Reads still waiting hold the file open, so its IRP_MJ_CLOSE waits for them: they are
    // cancelled, as a process going away has its requests cancelled, and the close followed.
    m.Close(h);
    for (qev::RequestId read : reads) {
        m.Cancel(read);
    }
    // The time limit turns a close that hangs into a reported failure.
    if (!m.WaitForClose(h, std::chrono::seconds(10))) {
        std::fprintf(stderr, "the file's close never followed its last request\n");
        std::abort();
    }
    // Frames still on their way up hold pool blocks, so they are drained before the counts are
    // read.
    m.RunQueuedDpcs();
    m.TakeReceived(rig.adapter);
    // Only these two tags must be at zero; blocks the running adapter keeps under other tags are
    // not counted here.
    if (m.PoolOf(qev::Tag("QEV5")).live_blocks != 0 ||
        m.PoolOf(qev::Tag("QEVI")).live_blocks != 0 || m.PendingRequests() != 0 ||
        !m.Violations().empty()) {
        std::fprintf(stderr, "frames or requests left behind after the close\n");
        std::abort();
    }
    return 0;
}
