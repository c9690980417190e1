// The mode filters on transmitted frames: the built-in DHCP server intercepts its requests and
// ARP for itself, and routed mode passes only IP traffic with the remote side, which the process
// reads as bare packets. With neither mode on every frame passes unchanged.
#include "driver/adapter.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

constexpr ULONG kMinimumRoutedIpv4Frame = 34;
constexpr ULONG kMinimumRoutedIpv6Frame = 54;
constexpr ULONG kAllOnesMask = 0xFFFFFFFFu;
constexpr UCHAR kIpv4MulticastPrefix[3] = {0x01, 0x00, 0x5E};

enum class Verdict { Pass, Drop, Continue };

// The system's DHCP requests and its ARP for the server, while the DHCP server is on.
Verdict InterceptDhcp(Adapter* adapter, const AddressSettings* settings, const UCHAR* frame,
                      ULONG length) {
    USHORT etherType = LoadBe16(frame + kEtherTypeOffset);
    if (length == kArpFrameLength && etherType == kEtherTypeArp && settings->DhcpAnswerServerArp) {
        return AnswerArpRequest(adapter, frame, settings->DhcpClientIp, settings->DhcpServerIp,
                                kAllOnesMask, settings->DhcpServerMac)
                   ? Verdict::Drop
                   : Verdict::Continue;
    }
    if (IsDhcpRequestShape(frame, length)) {
        // A message without a single option byte cannot be answered.
        if (length == kDhcpOptionsOffset) {
            return Verdict::Drop;
        }
        return HandleDhcpRequest(adapter, settings, frame, frame + kEtherPayloadOffset,
                                 frame + kUdpSourcePortOffset, frame + kDhcpMessageOffset,
                                 LONG(length - kDhcpOptionsOffset))
                   ? Verdict::Drop
                   : Verdict::Continue;
    }
    return Verdict::Continue;
}

Verdict FilterRouted(Adapter* adapter, const AddressSettings* settings, const UCHAR* frame,
                     ULONG length) {
    const UCHAR* outbound = settings->RoutedOutboundHeader;
    switch (LoadBe16(frame + kEtherTypeOffset)) {
        case kEtherTypeIpv4:
            if (length < kMinimumRoutedIpv4Frame) {
                return Verdict::Drop;
            }
            if (memcmp(frame, outbound, kEthernetHeaderLength) == 0) {
                return Verdict::Pass;
            }
            if (memcmp(frame + kEtherDestinationOffset, kIpv4MulticastPrefix,
                       sizeof(kIpv4MulticastPrefix)) == 0 &&
                memcmp(frame + kEtherSourceOffset, outbound + kEtherSourceOffset,
                       kEthernetHeaderLength - kEtherSourceOffset) == 0) {
                return Verdict::Pass;
            }
            return Verdict::Drop;
        case kEtherTypeArp:
            // Answered or not, ARP never reaches the process in routed mode.
            if (length == kArpFrameLength) {
                AnswerArpRequest(adapter, frame, settings->RoutedLocalIp, settings->RoutedRemoteNet,
                                 settings->RoutedRemoteMask, outbound + kEtherDestinationOffset);
            }
            return Verdict::Drop;
        case kEtherTypeIpv6:
            if (length < kMinimumRoutedIpv6Frame) {
                return Verdict::Drop;
            }
            return AnswerNeighborSolicitation(adapter, settings, frame, length) ? Verdict::Drop
                                                                                : Verdict::Pass;
        default:
            return Verdict::Drop;
    }
}

}  // namespace

BOOLEAN FilterOutboundFrame(Adapter* adapter, FrameBuffer* frame) {
    const UCHAR* bytes = frame->FrameBytes;
    ULONG length = FrameLength(frame);

    // The common case, with no copy: neither mode on.
    if (AddressModesOff(adapter)) {
        return TRUE;
    }
    // One copy of the settings for the whole frame, so that it meets the old settings or the
    // new ones, never a mix. Only a possible DHCP request needs the extra options.
    AddressSettings settings;
    ReadAddressSettings(adapter, &settings, IsDhcpRequestShape(bytes, length));

    if (settings.DhcpEnabled && InterceptDhcp(adapter, &settings, bytes, length) == Verdict::Drop) {
        return FALSE;
    }
    if (!settings.RoutedMode) {
        return TRUE;
    }
    if (FilterRouted(adapter, &settings, bytes, length) == Verdict::Drop) {
        return FALSE;
    }
    frame->LengthWord |= StripHeaderFlag;
    return TRUE;
}
