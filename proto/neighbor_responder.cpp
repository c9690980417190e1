// IPv6 neighbour responder: in routed mode the remote side has the fixed link-local address
// fe80::8, and the driver answers the system's neighbour solicitations for it with the remote MAC
// address, since no neighbour discovery can cross a link of bare IP packets.

#include <ndis.h>

#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

constexpr UCHAR kRemoteLinkLocal[kIpv6AddressLength] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0,
                                                        0,    0,    0, 0, 0, 0, 0, 0x08};
constexpr UCHAR kRemoteSolicitedNode[kIpv6AddressLength] = {0xFF, 0x02, 0, 0,    0,    0, 0, 0,
                                                            0,    0,    0, 0x01, 0xFF, 0, 0, 0x08};
// A duplicate-address probe comes from the unspecified address; its answer goes to all nodes.
constexpr UCHAR kUnspecifiedAddress[kIpv6AddressLength] = {};
constexpr UCHAR kAllNodes[kIpv6AddressLength] = {0xFF, 0x02, 0, 0, 0, 0, 0, 0,
                                                 0,    0,    0, 0, 0, 0, 0, 0x01};
constexpr UCHAR kAllNodesMac[kMacLength] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
constexpr ULONG kNeighborPayloadLength = kNeighborMessageLength;
constexpr ULONG kIpv6VersionClassFlowLength = 4;
constexpr UCHAR kNdOptionLengthOneMac = 1;  // in units of 8 bytes

// A duplicate-address probe (from ::) that RFC 4861 (7.1.1) says to discard: one sent to a
// unicast address, or one that carries a source link-layer address option, which a probe cannot
// have. The options are walked only here, where one of them decides; a list that cannot be
// walked may hide one.
BOOLEAN IsInvalidProbe(const UCHAR* frame, ULONG length) {
    if (memcmp(frame + kIpv6DestinationOffset, kRemoteSolicitedNode, kIpv6AddressLength) != 0) {
        return TRUE;
    }
    ULONG end = kIcmpv6Offset + LoadBe16(frame + kIpv6PayloadLengthOffset);
    if (end > length) {
        end = length;
    }
    ULONG at = kNeighborOptionOffset;
    while (at + 2 <= end) {
        ULONG optionLength = ULONG(frame[at + 1]) * kNdOptionUnitBytes;
        if (optionLength == 0 || optionLength > end - at ||
            frame[at] == kNdOptionSourceLinkLayerAddress) {
            return TRUE;
        }
        at += optionLength;
    }
    return FALSE;
}

BOOLEAN IsSolicitationForRemote(const UCHAR* frame, ULONG length) {
    // Too short to hold the target address: nothing past its end may be read.
    if (length < kNeighborSolicitationMinimum) {
        return FALSE;
    }
    // The advertisement repeats bytes 14-17; from a frame that is not IPv6 it would not be either.
    if ((frame[kIpv6VersionOffset] >> 4) != kIpv6Version) {
        return FALSE;
    }
    const UCHAR* destination = frame + kIpv6DestinationOffset;
    if (memcmp(destination, kRemoteSolicitedNode, kIpv6AddressLength) != 0 &&
        memcmp(destination, kRemoteLinkLocal, kIpv6AddressLength) != 0) {
        return FALSE;
    }
    if (frame[kIpv6NextHeaderOffset] != kIpProtocolIcmpv6) {
        return FALSE;
    }
    if (frame[kIcmpv6TypeOffset] != kIcmpv6NeighborSolicitation) {
        return FALSE;
    }
    if (frame[kIcmpv6CodeOffset] != 0) {
        return FALSE;
    }
    return memcmp(frame + kNeighborTargetOffset, kRemoteLinkLocal, kIpv6AddressLength) == 0;
}

}  // namespace

BOOLEAN AnswerNeighborSolicitation(Adapter* adapter, const UCHAR* frame, ULONG length) {
    AddressSettings settings;
    ReadAddressSettings(adapter, &settings, FALSE);
    return AnswerNeighborSolicitation(adapter, &settings, frame, length);
}

BOOLEAN AnswerNeighborSolicitation(Adapter* adapter, const AddressSettings* settings,
                                   const UCHAR* frame, ULONG length) {
    if (!IsSolicitationForRemote(frame, length)) {
        return FALSE;
    }
    // An answer to :: would be dropped by every receiver (RFC 4861, 7.2.4): a probe is answered
    // to all nodes, and not as solicited.
    BOOLEAN probe = memcmp(frame + kIpv6SourceOffset, kUnspecifiedAddress, kIpv6AddressLength) == 0;
    if (probe && IsInvalidProbe(frame, length)) {
        return FALSE;
    }
    UCHAR* advert = static_cast<UCHAR*>(AllocateTagged(kNeighborAdvertisementLength, TRUE));
    if (advert == NULL) {
        return FALSE;
    }
    const UCHAR* remoteMac = settings->RoutedOutboundHeader + kEtherDestinationOffset;

    memcpy(advert + kEtherDestinationOffset, probe ? kAllNodesMac : adapter->MacAddress,
           kMacLength);
    memcpy(advert + kEtherSourceOffset, remoteMac, kMacLength);
    StoreBe16(advert + kEtherTypeOffset, kEtherTypeIpv6);

    memcpy(advert + kIpv6VersionOffset, frame + kIpv6VersionOffset, kIpv6VersionClassFlowLength);
    StoreBe16(advert + kIpv6PayloadLengthOffset, USHORT(kNeighborPayloadLength));
    advert[kIpv6NextHeaderOffset] = kIpProtocolIcmpv6;
    advert[kIpv6HopLimitOffset] = kIpv6HopLimitNeighborDiscovery;
    memcpy(advert + kIpv6SourceOffset, kRemoteLinkLocal, kIpv6AddressLength);
    memcpy(advert + kIpv6DestinationOffset, probe ? kAllNodes : frame + kIpv6SourceOffset,
           kIpv6AddressLength);

    advert[kIcmpv6TypeOffset] = kIcmpv6NeighborAdvertisement;
    advert[kIcmpv6CodeOffset] = 0;
    advert[kNeighborFlagsOffset] = probe ? kNeighborFlagsOverride : kNeighborFlagsSolicitedOverride;
    memcpy(advert + kNeighborTargetOffset, kRemoteLinkLocal, kIpv6AddressLength);
    advert[kNeighborOptionOffset] = kNdOptionTargetLinkLayerAddress;
    advert[kNeighborOptionLengthOffset] = kNdOptionLengthOneMac;
    memcpy(advert + kNeighborOptionAddressOffset, remoteMac, kMacLength);

    StoreBe16(advert + kIcmpv6ChecksumOffset,
              Icmpv6Checksum(advert + kIcmpv6Offset, advert + kIpv6SourceOffset,
                             advert + kIpv6DestinationOffset));

    InjectFrame(adapter, advert, kNeighborAdvertisementLength);
    FreeTagged(advert, kNeighborAdvertisementLength);
    return TRUE;
}
