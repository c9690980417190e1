// The ARP, DHCP and neighbour responders and the DHCP option walk on arbitrary bytes, each given
// what its caller guarantees, with adapter settings chosen by the input. Every frame a responder
// injects must decode as well formed, and no memory may be left behind.
//
// Input: selector, flags, MAC, eight 32-bit settings (routed local, remote, mask; DHCP client,
// netmask, server, lease; bad requests and choices), extra options (a big-endian length, the
// bytes), then the frame. Past the end of the input every byte reads as zero.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "platform/machine.h"
#include "proto/address_services.h"
#include "proto/wire.h"
#include "tests/support/frames.h"

namespace {

using qev::Bytes;

// The selector byte modulo kTargetCount picks the target, so selector 6 gives 6 % 4 = 2,
// kNeighbor. A new target goes before kTargetCount, and adding one changes what existing inputs
// select.
enum Target : uint8_t { kArp, kDhcp, kNeighbor, kOptionWalk, kTargetCount };

// The eight bits fill the flags byte. kSubnet counts only together with kRouted.
enum Flag : uint8_t {
    kRouted = 1 << 0,
    kSubnet = 1 << 1,  // else point-to-point
    kDhcpOn = 1 << 2,
    kDiscoverSeen = 1 << 3,
    kShape = 1 << 4,        // put the adapter's own values where the acceptance looks for them
    kFailGeneral = 1 << 5,  // the responder's own buffer cannot be had
    kFailInjected = 1 << 6,
    kOwnMac = 1 << 7,  // the MAC address comes from the input
};

// Holds a pointer to the fuzzer's buffer and not a copy, so it must not outlive the call that made
// it.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t Byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // Four bytes in memory order: addresses read as they are written, in network order.
    uint32_t Word() {
        // A braced list is evaluated left to right, so b[0] takes the first input byte; plain
        // function arguments would not promise that order.
        uint8_t b[4] = {Byte(), Byte(), Byte(), Byte()};
        uint32_t v;
        memcpy(&v, b, sizeof(v));
        return v;
    }
    // The result has exactly n bytes however little input is left, so callers may index it without
    // a check.
    Bytes Take(size_t n) {
        Bytes out(n, 0);
        for (auto& b : out) {
            b = Byte();
        }
        return out;
    }
    Bytes Rest() { return Take(offset_ < size_ ? size_ - offset_ : 0); }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

// Aborting is what makes the fuzzer keep the input as a crash.
[[noreturn]] void Fail(const std::string& what) {
    fprintf(stderr, "fuzz_responders: %s\n", what.c_str());
    std::abort();
}

struct Rig {
    std::unique_ptr<qev::Machine> machine;
    Adapter* adapter = nullptr;
    // Live pool blocks once the rig is built; every input must bring the count back to this.
    int64_t baselineBlocks = 0;

    Rig() {
        qev::MachineOptions options;
        options.processors = 1;
        options.dpc_mode = qev::DpcMode::Manual;
        options.on_violation = qev::VerifierAction::Abort;
        options.record_allocation_stacks = false;
        machine = std::make_unique<qev::Machine>(options);
        adapter = static_cast<Adapter*>(AllocateTagged(sizeof(Adapter), TRUE));
        if (adapter == nullptr) {
            Fail("no adapter record");
        }
        // Written once per process, as ApplySettings leaves it alone; ShapeArp copies it into the
        // destination address.
        memset(adapter->BroadcastMac, 0xFF, kMacLength);
        ControlDeviceState& device = adapter->ControlDeviceState;
        device.InjectQueue = RingQueueCreate(kInjectQueueCapacity);
        if (device.InjectQueue == nullptr) {
            Fail("no injection queue");
        }
        KeInitializeSpinLock(&device.InjectLock);
        KeInitializeDpc(&device.InjectDpc, InjectDpcRoutine, NULL);
        device.InjectDpcInitialized = 1;
        // Taken last, so that the adapter record and the injection queue count as expected and not
        // as a leak.
        baselineBlocks = machine->LiveBlocks();
    }

    // Empties the injection queue into copies and frees each frame, which leaves only blocks a
    // responder lost for the leak check to find.
    std::vector<Bytes> TakeInjected() {
        std::vector<Bytes> frames;
        while (auto* frame = static_cast<FrameBuffer*>(
                   RingQueueDequeue(adapter->ControlDeviceState.InjectQueue))) {
            frames.emplace_back(frame->FrameBytes, frame->FrameBytes + FrameLength(frame));
            // The size is worked out from the frame itself, before the call gives the block back.
            NdisFreeMemory(frame, FrameBufferBytes(frame), 0);
        }
        // A responder may have queued the DPC. It is taken off again because the queue it would
        // serve is now empty and the next input has to start with it idle.
        KeRemoveQueueDpc(&adapter->ControlDeviceState.InjectDpc);
        return frames;
    }
};

// Built at the first input and shared by all later ones, so each input must reset the settings,
// clear the faults and drain the queue.
Rig& TheRig() {
    static Rig* rig = new Rig();  // lives as long as the process
    return *rig;
}

// Returns a word of further choices for the responder's call.
uint32_t ApplySettings(Adapter* adapter, uint8_t flags, Input& in) {
    static const uint8_t kDefaultMac[6] = {0x00, 0xFF, 0x12, 0x34, 0x56, 0x78};
    // The six bytes are consumed even when kOwnMac is clear, which keeps the later fields at the
    // same offsets for every flag value.
    Bytes mac = in.Take(6);
    memcpy(adapter->MacAddress, (flags & kOwnMac) ? mac.data() : kDefaultMac, kMacLength);
    // Each declarator is finished before the next begins, so the words are read in the order
    // written here.
    ULONG routedLocal = in.Word(), routedRemote = in.Word(), routedMask = in.Word();
    ULONG client = in.Word(), netmask = in.Word(), server = in.Word(), lease = in.Word();
    ULONG badRequests = in.Word();
    // The remainder keeps the length within 0 to 299, on both sides of the 256-byte limit checked
    // below: 400 becomes 100, 299 stays and must be refused.
    size_t extraLength = (size_t(in.Byte()) << 8 | in.Byte()) % 300;
    Bytes extra = in.Take(extraLength);

    // The adapter still carries the previous input's settings.
    ResetAddressSettings(adapter);
    // Either order: the server MAC override must hold whichever is configured last.
    bool dhcpFirst = (badRequests & 0x80000000u) != 0;
    if ((flags & kDhcpOn) && dhcpFirst) {
        ConfigureDhcpServer(adapter, client, netmask, server, lease);
    }
    if (flags & kRouted) {
        if (flags & kSubnet) {
            ConfigureSubnet(adapter, routedLocal, routedRemote & routedMask, routedMask);
        } else {
            ConfigurePointToPoint(adapter, routedLocal, routedRemote);
        }
    }
    if ((flags & kDhcpOn) && !dhcpFirst) {
        ConfigureDhcpServer(adapter, client, netmask, server, lease);
    }
    // Called with DHCP off as well, because the refusal is part of the rule. With DHCP on, 0 to
    // 256 bytes must be accepted and 257 refused.
    BOOLEAN accepted = SetDhcpExtraOptions(adapter, extra.data(), ULONG(extra.size()));
    if (accepted != ((flags & kDhcpOn) && extra.size() <= 256 ? TRUE : FALSE)) {
        Fail("extra options accepted against the rule");
    }
    adapter->DhcpDiscoverSeen = (flags & kDiscoverSeen) ? 1 : 0;
    adapter->DhcpBadRequests = badRequests & 7;
    // One word serves three purposes: bit 31 is the order of configuration, bits 0 to 2 the
    // starting count, and the bits from 8 up are returned. 0x80000105 configures DHCP first,
    // starts the count at 5 and returns 0x800001, whose low bit selects the DHCP parameters for
    // ARP.
    return badRequests >> 8;
}

// A heap block of exactly the frame's size: any read past the end is a report.
struct Exact {
    // An empty frame still gets a one-byte block, so the pointer is valid while size stays 0.
    explicit Exact(const Bytes& b) : size(b.size()), data(new uint8_t[b.size() ? b.size() : 1]) {
        if (!b.empty()) {
            memcpy(data.get(), b.data(), b.size());
        }
    }
    size_t size;
    std::unique_ptr<uint8_t[]> data;
};

// Makes the frame a broadcast ARP request from the adapter's own MAC. The target address at offset
// 38 stays as the input gave it, so the request may still ask for an address that is not answered.
void ShapeArp(const Adapter* a, Bytes& f, bool dhcp) {
    memcpy(&f[0], a->BroadcastMac, 6);
    memcpy(&f[6], a->MacAddress, 6);
    f[12] = 0x08, f[13] = 0x06, f[14] = 0x00, f[15] = 0x01, f[16] = 0x08, f[17] = 0x00;
    f[18] = 6, f[19] = 4, f[20] = 0, f[21] = 1;
    memcpy(&f[22], a->MacAddress, 6);
    // The sender address must belong to the same parameter set that the caller then passes to
    // AnswerArpRequest.
    memcpy(&f[28], dhcp ? &a->DhcpClientIp : &a->RoutedLocalIp, 4);
}

// Writes up to offset 75 unchecked, so the caller has to enlarge the frame first. Offsets 34, 44
// and 70 are the UDP source port, the hardware address length and the client hardware address.
void ShapeDhcp(const Adapter* a, Bytes& f) {
    memcpy(&f[6], a->MacAddress, 6);
    f[34] = 0, f[35] = 68;
    f[44] = 6;
    memcpy(&f[70], a->MacAddress, 6);
    // The IP total length leaves out the 14-byte Ethernet header: a 300-byte frame states 286,
    // written as 0x01, 0x1E.
    size_t total = f.size() - 14;
    f[16] = uint8_t(total >> 8), f[17] = uint8_t(total);
    // Clears the 13-bit fragment offset and keeps the three flag bits, so the input still decides
    // those.
    f[20] &= 0xE0, f[21] = 0;
}

void ShapeNeighbor(Bytes& f) {
    static const uint8_t kRemote[16] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8};
    static const uint8_t kGroup[16] = {0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF, 0, 0, 8};
    // The low bit of the input's own byte 39 chooses between the unicast address fe80::8 and its
    // solicited-node group ff02::1:ff00:8. It is read before the copy overwrites it.
    memcpy(&f[38], (f[39] & 1) ? kRemote : kGroup, 16);
    f[20] = 58;
    // The target address ends at 62 + 16 = 78. A shorter frame keeps only the shaped IPv6 header,
    // which leaves truncated solicitations to be tried.
    if (f.size() >= 78) {
        f[54] = 135, f[55] = 0;
        memcpy(&f[62], kRemote, 16);
    }
}

// Must run before the next ApplySettings, since the answers are compared with the adapter's
// present MAC and option length. An empty string from a parser means the frame is well formed.
void CheckInjected(const Adapter* adapter, Target target, const std::vector<Bytes>& frames) {
    for (const Bytes& frame : frames) {
        std::string e;
        if (target == kArp) {
            qev::test::ArpView view;
            e = qev::test::ParseArpFrame(frame, &view);
            if (e.empty() && (view.arp.operation != 2 ||
                              memcmp(view.ethernet.destination.data(), adapter->MacAddress, 6))) {
                e = "ARP answer not a reply to the system";
            }
        } else if (target == kDhcp) {
            qev::test::DhcpFrameView view;
            if (adapter->DhcpExtraOptionsLength == 0) {
                e = qev::test::ParseDhcpFrame(frame, &view);
            } else {
                // Extra options are the process's raw bytes: only the layers below are checked.
                e = qev::test::ParseEthernet(frame, &view.ethernet);
                if (e.empty()) {
                    e = qev::test::ParseIpv4(view.ethernet.payload, &view.ip);
                }
                if (e.empty()) {
                    e = qev::test::ParseUdp(view.ip.payload, view.ip.source, view.ip.destination,
                                            &view.udp);
                }
            }
            // The options begin at 282: 14 Ethernet, 20 IPv4, 8 UDP, 236 fixed DHCP bytes and the
            // 4-byte magic cookie.
            if (e.empty() && frame.size() > 282 + kDhcpOptionAreaBytes) {
                e = "DHCP reply larger than the option area allows";
            }
        } else if (target == kNeighbor) {
            qev::test::NeighborAdvertisementView view;
            e = qev::test::ParseNeighborAdvertisement(frame, &view);
        } else {
            e = "the option walk injected a frame";
        }
        if (!e.empty()) {
            Fail("injected frame is malformed: " + e + "\n" + qev::test::ToHex(frame));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Rig& rig = TheRig();
    Adapter* adapter = rig.adapter;
    Input in(data, size);
    Target target = Target(in.Byte() % kTargetCount);
    uint8_t flags = in.Byte();
    uint32_t parameterSet = ApplySettings(adapter, flags, in);
    Bytes frame = in.Rest();

    // Faults are armed only after the settings are applied, so that they strike the responder and
    // not the setup.
    if (flags & kFailGeneral) {
        rig.machine->Faults().FailAllocationsOfTag(kTagGeneral);
    }
    if (flags & kFailInjected) {
        rig.machine->Faults().FailAllocationsOfTag(kTagInjected);
    }

    switch (target) {
        case kArp: {
            // AnswerArpRequest is given no length, so the frame must have the full size its caller
            // guarantees.
            frame.resize(kArpFrameLength, 0);
            // Which of the filter's two parameter sets.
            bool dhcp = (parameterSet & 1) != 0;
            if (flags & kShape) {
                ShapeArp(adapter, frame, dhcp);
            }
            Exact f(frame);
            if (dhcp) {
                // The all-ones mask narrows the answered range to the server address alone.
                AnswerArpRequest(adapter, f.data.get(), adapter->DhcpClientIp,
                                 adapter->DhcpServerIp, 0xFFFFFFFFu, adapter->DhcpServerMac);
            } else {
                AnswerArpRequest(adapter, f.data.get(), adapter->RoutedLocalIp,
                                 adapter->RoutedRemoteNet, adapter->RoutedRemoteMask,
                                 adapter->RoutedOutboundHeader);
            }
            break;
        }
        case kDhcp: {
            if (frame.size() < kDhcpOptionsOffset + 1) {
                frame.resize(kDhcpOptionsOffset + 1, 0);
            }
            if (frame.size() > kMaximumFrameLength) {
                frame.resize(kMaximumFrameLength);
            }
            if (flags & kShape) {
                ShapeDhcp(adapter, frame);
            }
            // What the filter has already checked.
            frame[12] = 0x08, frame[13] = 0x00, frame[14] = 0x45, frame[23] = 17;
            frame[36] = 0x00, frame[37] = 67;
            Exact f(frame);
            const UCHAR* p = f.data.get();
            HandleDhcpRequest(adapter, p, p + 14, p + 34, p + 42, LONG(f.size - 282));
            break;
        }
        case kNeighbor: {
            // 54 bytes are the Ethernet and IPv6 headers, and ShapeNeighbor writes up to offset 53
            // without a check.
            if (frame.size() < 54) {
                frame.resize(54, 0);
            }
            if (frame.size() > kMaximumFrameLength) {
                frame.resize(kMaximumFrameLength);
            }
            frame[12] = 0x86, frame[13] = 0xDD;
            if (flags & kShape) {
                ShapeNeighbor(frame);
            }
            Exact f(frame);
            AnswerNeighborSolicitation(adapter, f.data.get(), ULONG(f.size));
            break;
        }
        default: {
            Exact f(frame);
            LONG type = FindDhcpMessageType(f.data.get(), LONG(f.size));
            // A message type is one byte, 0 to 255; -1 is the one other result accepted.
            if (type < -1 || type > 255) {
                Fail("message type out of range");
            }
            break;
        }
    }

    // The rig outlives this input, so a fault left armed would reach the next one's setup.
    rig.machine->Faults().ClearAllocationFaults();
    CheckInjected(adapter, target, rig.TakeInjected());
    // Compared only after TakeInjected, because frames still in the queue are live blocks too.
    if (rig.machine->LiveBlocks() != rig.baselineBlocks) {
        Fail("pool blocks left behind");
    }
    return 0;
}
