// The built-in DHCP server: answers the system's DISCOVER with OFFER and REQUEST with ACK or NAK,
// always for the one configured client address. It keeps no lease table; its only memory is
// DhcpDiscoverSeen and DhcpBadRequests.

#include <ndis.h>

#include "driver/adapter.h"
#include "driver/tagged_memory.h"
#include "frames/frame_path.h"
#include "proto/address_services.h"
#include "proto/wire.h"

namespace {

// Turns one DHCP frame from the system into at most one injected reply. HandleDhcpRequest checks
// the lengths, the fragment offset and the addresses, finds the message type and picks the reply;
// SendDhcpReply then gathers the options, has the headers written in front of them, adds the
// checksums and injects the frame. One copy of the settings serves the whole exchange, so a
// rewrite halfway cannot mix old and new addresses. The adapter's two fields carry state between
// frames: an ACK needs an earlier DISCOVER and fewer than the limit of bad REQUESTs.
constexpr UCHAR kDhcpReplyTtl = 16;
// From this many REQUESTs for a foreign address on, every REQUEST is refused.
constexpr ULONG kDhcpBadRequestLimit = 3;

// Appends six bytes: the code, the length 4 and the address. The value is already in network
// order, so it is stored without a swap.
VOID AppendOptionWithAddress(DhcpReplyBuffer* reply, UCHAR code, ULONG netOrderValue) {
    UCHAR option[2 + kIpv4AddressLength] = {code, UCHAR(kIpv4AddressLength)};
    StoreNet32(option + 2, netOrderValue);
    AppendDhcpOption(reply, option, sizeof(option));
}

}  // namespace

// Walks code, length, data. With the bytes 53, 1, 3 and length 3, rest is 2 and the result is 3;
// with length 2 the value is missing and the result is -1.
LONG FindDhcpMessageType(const UCHAR* options, LONG length) {
    LONG p = 0;
    while (p < length) {
        UCHAR code = options[p];
        LONG rest = length - p - 1;  // bytes after the code
        if (code == kDhcpOptionEnd) {
            return -1;
        }
        if (code == kDhcpOptionPad) {
            p += 1;
            continue;
        }
        if (code == kDhcpOptionMessageType) {
            // A type option that is cut off or has a length other than 1 ends the search; a later
            // one is not tried.
            if (rest >= 2 && options[p + 1] == 1) {
                return options[p + 2];
            }
            return -1;
        }
        // Steps over the length byte and the data, and the step below over the code: a length of 4
        // moves p by 6 in all. A length that runs past the end just ends the loop.
        if (rest >= 1) {
            p += options[p + 1] + 1;
        }
        p += 1;
    }
    return -1;
}

VOID AppendDhcpOption(DhcpReplyBuffer* reply, const UCHAR* bytes, ULONG count) {
    // Overflow sticks: once an option did not fit, later and shorter ones are dropped too, and
    // SendDhcpReply sends nothing rather than a reply with a gap.
    if (reply->Overflow) {
        return;
    }
    // Written so that a huge count cannot wrap the sum.
    if (count > kDhcpOptionAreaBytes - reply->OptionsLength) {
        reply->Overflow = 1;
        return;
    }
    memcpy(reply->Options + reply->OptionsLength, bytes, count);
    reply->OptionsLength += count;
}

BOOLEAN IsDhcpRequestShape(const UCHAR* frame, ULONG length) {
    // The length test comes first, as it covers all the reads after it. The fixed UDP offset holds
    // only for an IPv4 header without options, hence the test of the version byte.
    return length >= kDhcpOptionsOffset && LoadBe16(frame + kEtherTypeOffset) == kEtherTypeIpv4 &&
           frame[kIpv4VersionOffset] == kIpv4VersionIhl20 &&
           frame[kIpv4ProtocolOffset] == kIpProtocolUdp &&
           LoadBe16(frame + kUdpDestinationPortOffset) == kDhcpServerPort;
}

// Takes no length, so the caller must know that the frame reaches the DHCP options.
BOOLEAN ValidateDhcpRequest(Adapter* adapter, const AddressSettings* settings, const UCHAR* frame) {
    if (LoadBe16(frame + kEtherTypeOffset) != kEtherTypeIpv4) {
        return FALSE;
    }
    if (frame[kIpv4ProtocolOffset] != kIpProtocolUdp) {
        return FALSE;
    }
    if (memcmp(frame + kEtherSourceOffset, adapter->MacAddress, kMacLength) != 0) {
        return FALSE;
    }
    // A client that does not know the server yet broadcasts; one that does may write to the
    // server's own MAC address.
    if (memcmp(frame + kEtherDestinationOffset, adapter->BroadcastMac, kMacLength) != 0 &&
        memcmp(frame + kEtherDestinationOffset, settings->DhcpServerMac, kMacLength) != 0) {
        return FALSE;
    }
    if (LoadBe16(frame + kUdpDestinationPortOffset) != kDhcpServerPort) {
        return FALSE;
    }
    if (LoadBe16(frame + kUdpSourcePortOffset) != kDhcpClientPort) {
        return FALSE;
    }
    if (frame[kDhcpHlenOffset] != kMacLength) {
        return FALSE;
    }
    // The hardware address inside the message must match the Ethernet source, because the reply is
    // addressed from the latter.
    return memcmp(frame + kDhcpChaddrOffset, frame + kEtherSourceOffset, kMacLength) == 0;
}

// Writes only fields with a value of their own, so reply must come zeroed. The checksums are left
// to the caller, as they cover what is written here and the options.
VOID BuildDhcpReplyHeaders(Adapter* adapter, const AddressSettings* settings, UCHAR* reply,
                           const UCHAR* request, ULONG optionsLength, UCHAR replyType) {
    // A NAK is broadcast even when the request was not, since the client may hold an address that
    // is not valid here. Other replies follow the way the request came.
    BOOLEAN broadcast = replyType == kDhcpNak || memcmp(request + kEtherDestinationOffset,
                                                        adapter->BroadcastMac, kMacLength) == 0;
    ULONG clientIp = settings->DhcpClientIp;
    ULONG serverIp = settings->DhcpServerIp;

    memcpy(reply + kEtherDestinationOffset,
           broadcast ? adapter->BroadcastMac : request + kEtherSourceOffset, kMacLength);
    memcpy(reply + kEtherSourceOffset, settings->DhcpServerMac, kMacLength);
    StoreBe16(reply + kEtherTypeOffset, kEtherTypeIpv4);

    reply[kIpv4VersionOffset] = kIpv4VersionIhl20;
    // Both lengths grow with the options: 22 bytes of them make an IPv4 length of 290 and a UDP
    // length of 270.
    StoreBe16(reply + kIpv4TotalLengthOffset, USHORT(kDhcpIpv4LengthBeforeOptions + optionsLength));
    reply[kIpv4TtlOffset] = kDhcpReplyTtl;
    reply[kIpv4ProtocolOffset] = kIpProtocolUdp;
    StoreNet32(reply + kIpv4SourceOffset, serverIp);
    StoreNet32(reply + kIpv4DestinationOffset, broadcast ? 0xFFFFFFFFu : clientIp);

    StoreBe16(reply + kUdpSourcePortOffset, kDhcpServerPort);
    StoreBe16(reply + kUdpDestinationPortOffset, kDhcpClientPort);
    StoreBe16(reply + kUdpLengthOffset, USHORT(kDhcpUdpLengthBeforeOptions + optionsLength));

    reply[kDhcpOpOffset] = kBootReply;
    reply[kDhcpHtypeOffset] = kBootHardwareEthernet;
    reply[kDhcpHlenOffset] = kMacLength;
    memcpy(reply + kDhcpXidOffset, request + kDhcpXidOffset, 4);
    // A NAK assigns no address.
    StoreNet32(reply + kDhcpYiaddrOffset, replyType == kDhcpNak ? 0 : clientIp);
    StoreNet32(reply + kDhcpSiaddrOffset, serverIp);
    memcpy(reply + kDhcpChaddrOffset, request + kEtherSourceOffset, kMacLength);
    StoreBe32(reply + kDhcpMagicCookieOffset, kDhcpMagicCookie);
}

VOID SendDhcpReply(Adapter* adapter, const AddressSettings* settings, UCHAR replyType,
                   const UCHAR* request) {
    if (replyType != kDhcpOffer && replyType != kDhcpAck && replyType != kDhcpNak) {
        return;
    }
    // OptionsLength and Overflow are read before anything here sets them, so this relies on the
    // allocation being zeroed.
    DhcpReplyBuffer* reply =
        static_cast<DhcpReplyBuffer*>(AllocateTagged(sizeof(DhcpReplyBuffer), TRUE));
    if (reply == NULL) {
        return;
    }

    const UCHAR messageType[] = {kDhcpOptionMessageType, 1, replyType};
    AppendDhcpOption(reply, messageType, sizeof(messageType));
    AppendOptionWithAddress(reply, kDhcpOptionServerIdentifier, settings->DhcpServerIp);
    if (replyType != kDhcpNak) {
        UCHAR lease[2 + 4] = {kDhcpOptionLeaseTime, 4};
        StoreBe32(lease + 2, settings->DhcpLeaseSeconds);
        AppendDhcpOption(reply, lease, sizeof(lease));
        AppendOptionWithAddress(reply, kDhcpOptionSubnetMask, settings->DhcpNetmask);
        // The fixed options of an OFFER or ACK and the end mark take 22 of the 256 bytes, which
        // leaves 234 for these. With 235 the end mark no longer fits and no reply goes out.
        if (settings->DhcpExtraOptionsLength != 0) {
            AppendDhcpOption(reply, settings->DhcpExtraOptions, settings->DhcpExtraOptionsLength);
        }
    }
    const UCHAR end[] = {kDhcpOptionEnd};
    AppendDhcpOption(reply, end, sizeof(end));

    if (!reply->Overflow) {
        // The frame runs from Headers straight on into Options, which the header file asserts to
        // be adjacent.
        UCHAR* frame = reply->Headers;
        ULONG n = reply->OptionsLength;
        BuildDhcpReplyHeaders(adapter, settings, frame, request, n, replyType);
        // Both sums come after the headers are complete and while their own fields are still zero.
        // The UDP sum also takes in the two IPv4 addresses and the options.
        StoreBe16(frame + kIpv4ChecksumOffset, Ipv4HeaderChecksum(frame + kEtherPayloadOffset));
        StoreBe16(frame + kUdpChecksumOffset,
                  UdpChecksum(frame + kUdpSourcePortOffset, kDhcpUdpLengthBeforeOptions + n,
                              frame + kIpv4SourceOffset, frame + kIpv4DestinationOffset));
        InjectFrame(adapter, frame, kDhcpOptionsOffset + n);
    }
    FreeTagged(reply, sizeof(DhcpReplyBuffer));
}

BOOLEAN HandleDhcpRequest(Adapter* adapter, const UCHAR* ethernetHeader, const UCHAR* ipv4Header,
                          const UCHAR* udpHeader, const UCHAR* dhcpMessage, LONG optionsLength) {
    AddressSettings settings;
    // Asks for the extra options too; without them their length would be 0 and the reply would
    // silently lack them.
    ReadAddressSettings(adapter, &settings, TRUE);
    return HandleDhcpRequest(adapter, &settings, ethernetHeader, ipv4Header, udpHeader, dhcpMessage,
                             optionsLength);
}

// The header pointers must all point into one contiguous frame that starts at ethernetHeader, for
// the code below reads through both them and frame offsets. FALSE comes back only when
// ValidateDhcpRequest refuses; a request dropped for another reason gives TRUE.
BOOLEAN HandleDhcpRequest(Adapter* adapter, const AddressSettings* settings,
                          const UCHAR* ethernetHeader, const UCHAR* ipv4Header,
                          const UCHAR* udpHeader, const UCHAR* dhcpMessage, LONG optionsLength) {
    (void)udpHeader;
    const UCHAR* frame = ethernetHeader;
    // The filter never passes a message without options; should one come, nothing here may be
    // read, and it is not a request that can be answered.
    if (optionsLength < 1) {
        return TRUE;
    }
    ULONG totalLength = LoadBe16(ipv4Header + (kIpv4TotalLengthOffset - kEtherPayloadOffset));
    // The IPv4 length must agree exactly with the options the caller counted, so a padded or
    // truncated frame gets no answer.
    if (totalLength != ULONG(optionsLength) + kDhcpIpv4LengthBeforeOptions) {
        return TRUE;
    }
    USHORT fragment = LoadBe16(ipv4Header + (kIpv4FragmentOffset - kEtherPayloadOffset));
    // A later fragment holds no UDP header where the checks below would look for one.
    if ((fragment & kIpv4FragmentOffsetMask) != 0) {
        return TRUE;
    }
    if (!ValidateDhcpRequest(adapter, settings, frame)) {
        return FALSE;
    }
    LONG type = FindDhcpMessageType(frame + kDhcpOptionsOffset, optionsLength);
    if (dhcpMessage[kDhcpOpOffset - kDhcpMessageOffset] != kBootRequest) {
        return TRUE;
    }

    if (type == kDhcpDiscover) {
        SendDhcpReply(adapter, settings, kDhcpOffer, frame);
        // Set even if the OFFER could not be allocated, and before any REQUEST that follows is
        // judged.
        WriteUCharNoFence(&adapter->DhcpDiscoverSeen, 1);
        return TRUE;
    }
    if (type == kDhcpRequest) {
        ULONG ciaddr = LoadNet32(frame + kDhcpCiaddrOffset);
        ULONG clientIp = settings->DhcpClientIp;
        // A client without an address yet sends 0 here, which counts as ours.
        BOOLEAN ours = ciaddr == 0 || ciaddr == clientIp;
        // The counter is tested before this request adds to it: three foreign REQUESTs raise it
        // from 0 to 3, and from then on even a matching one gets a NAK.
        if (ours && ReadUCharNoFence(&adapter->DhcpDiscoverSeen) != 0 &&
            ReadULongNoFence(&adapter->DhcpBadRequests) < kDhcpBadRequestLimit) {
            SendDhcpReply(adapter, settings, kDhcpAck, frame);
        } else {
            SendDhcpReply(adapter, settings, kDhcpNak, frame);
            // Saturates, so that a client refused long enough is never let in again by a wrap.
            ULONG badRequests = ReadULongNoFence(&adapter->DhcpBadRequests);
            // A REQUEST for our address that is refused, say for want of a DISCOVER, does not
            // count as bad, so the client can start over.
            if (!ours && badRequests != 0xFFFFFFFFu) {
                WriteULongNoFence(&adapter->DhcpBadRequests, badRequests + 1);
            }
        }
        return TRUE;
    }
    // Other message types, and -1 for none found, are taken without an answer.
    return TRUE;
}
