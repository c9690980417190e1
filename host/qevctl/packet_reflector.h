// Answers ICMP and ICMPv6 echo requests, for single-host checks through the adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qevhost {

// The Internet checksum (ones' complement of the ones' complement sum) of the bytes, starting
// from a partial sum.
uint16_t InternetChecksum(const uint8_t* data, size_t length, uint32_t sum = 0);

// When `packet` is an echo request (ICMP type 8 over IPv4, or ICMPv6 type 128 directly behind
// the IPv6 header) sent to a unicast address, builds the echo reply into *reply and returns
// true. With `ethernet` the packet starts with a 14-byte Ethernet header, whose addresses the
// reply swaps; otherwise it is a bare IP packet.
bool ReflectEchoRequest(const uint8_t* packet, size_t length, bool ethernet,
                        std::vector<uint8_t>* reply);

}  // namespace qevhost
