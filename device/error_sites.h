// Every failure site of the driver. Each writes its number into the last-error record, which
// the status text shows as "Err=[file/site]"; the numbers are fixed and their gaps mean nothing.
#pragma once

#include <ndis.h>

// Adapter initialization and halt
constexpr ULONG kSiteDirectoryAddFailed = 579;
constexpr ULONG kSiteAdapterHalt = 603;  // every halt, not a failure
// Send handler
constexpr ULONG kSiteSendBufferOverrun = 1644;
constexpr ULONG kSiteSendChainShort = 1654;
// Control codes
constexpr ULONG kSiteGetMacAddressTooSmall = 1932;
constexpr ULONG kSiteGetVersionTooSmall = 1957;
constexpr ULONG kSiteGetMtuTooSmall = 1975;
constexpr ULONG kSiteSubnetOutsideMask = 2075;
constexpr ULONG kSiteSetSubnetTooShort = 2097;
constexpr ULONG kSiteSetPointToPointTooShort = 2136;
constexpr ULONG kSiteSetMediaStateTooShort = 2154;
constexpr ULONG kSiteSetDhcpServerTooShort = 2194;
constexpr ULONG kSiteSetDhcpOptionsRefused = 2220;
constexpr ULONG kSiteUnknownControlCode = 2229;
// Reads
constexpr ULONG kSiteReadNoBuffer = 2258;
constexpr ULONG kSiteReadUnmappable = 2270;
constexpr ULONG kSiteReadInactive = 2280;
constexpr ULONG kSiteReadNotQueued = 2336;
// Writes
constexpr ULONG kSiteWriteNoBuffer = 2354;
constexpr ULONG kSiteWriteUnmappable = 2364;
constexpr ULONG kSiteWriteInactive = 2372;
constexpr ULONG kSiteWriteEthernetFault = 2415;
constexpr ULONG kSiteWriteRoutedFault = 2468;
constexpr ULONG kSiteWriteTooShort = 2478;
// Open and close
constexpr ULONG kSiteOpenRefused = 2525;
constexpr ULONG kSiteOpenLockBusy = 2536;
constexpr ULONG kSiteCloseLockBusy = 2569;
// Read completion
constexpr ULONG kSiteReadBufferTooSmall = 2641;
constexpr ULONG kSiteReadCopyFault = 2656;
// Injected frames
constexpr ULONG kSiteInjectIndicationFault = 2999;
// Opening the device to every user
constexpr ULONG kSiteNoSymbolicLink = 3051;
constexpr ULONG kSiteSecurityDescriptorFailed = 3059;
constexpr ULONG kSiteOpenDeviceFailed = 3082;
constexpr ULONG kSiteSetSecurityFailed = 3090;
constexpr ULONG kSiteCloseDeviceFailed = 3098;
