// Every failure site of the driver. Each writes its number into the last-error record, which
// the status text shows as "Err=[file/site]"; the numbers are fixed and their gaps mean nothing.
// The list gives each site its name, its number and what it means, so that the driver takes the
// numbers (kSite<Name>) and a tool that decodes the status text says the site in words, from one
// table.
#pragma once

#include <ndis.h>

// X(Name, number, words), in the order of the numbers.
#define QEV_ERROR_SITES(X)                                                                         \
    /* Adapter initialization and halt */                                                          \
    X(DirectoryAddFailed, 579,                                                                     \
      "the adapter could not be added to the driver's directory: its initialization failed")       \
    X(AdapterHalt, 603, "the adapter was halted (every halt records this; it is no failure)")      \
    /* Send handler */                                                                             \
    X(SendBufferOverrun, 1644,                                                                     \
      "a frame the system sent had more bytes in its buffers than its stated length; dropped")     \
    X(SendChainShort, 1654,                                                                        \
      "a frame the system sent had fewer bytes in its buffers than its stated length; dropped")    \
    /* Control codes */                                                                            \
    X(GetMacAddressTooSmall, 1932, "CtlGetMacAddress: the output buffer was shorter than 6 bytes") \
    X(GetVersionTooSmall, 1957, "CtlGetVersion: the output buffer was shorter than 12 bytes")      \
    X(GetMtuTooSmall, 1975, "CtlGetMtu: the output buffer was shorter than 4 bytes")               \
    X(SubnetOutsideMask, 2075,                                                                     \
      "CtlSetSubnet: the remote network had bits outside its mask; routed mode was turned off")    \
    X(SetSubnetTooShort, 2097, "CtlSetSubnet: the input was shorter than 12 bytes")                \
    X(SetPointToPointTooShort, 2136, "CtlSetPointToPoint: the input was shorter than 8 bytes")     \
    X(SetMediaStateTooShort, 2154, "CtlSetMediaState: the input was shorter than 4 bytes")         \
    X(SetDhcpServerTooShort, 2194, "CtlSetDhcpServer: the input was shorter than 16 bytes")        \
    X(SetDhcpOptionsRefused, 2220,                                                                 \
      "CtlSetDhcpOptions: refused, as the DHCP server was off or the options exceeded 256 bytes")  \
    X(UnknownControlCode, 2229, "a control code that the adapter does not know")                   \
    /* Reads */                                                                                    \
    X(ReadNoBuffer, 2258, "a read came without a buffer")                                          \
    X(ReadUnmappable, 2270, "a read's buffer could not be mapped")                                 \
    X(ReadInactive, 2280, "a read came while the adapter was not active")                          \
    X(ReadNotQueued, 2336, "a read was refused: the adapter's read queue was full")                \
    /* Writes */                                                                                   \
    X(WriteNoBuffer, 2354, "a write came without a buffer")                                        \
    X(WriteUnmappable, 2364, "a write's buffer could not be mapped")                               \
    X(WriteInactive, 2372, "a write came while the adapter was not active")                        \
    X(WriteEthernetFault, 2415, "a written frame faulted while it was indicated to the system")    \
    X(WriteRoutedFault, 2468, "a written IP packet faulted while it was indicated to the system")  \
    X(WriteTooShort, 2478,                                                                         \
      "a written frame was shorter than an Ethernet header (an IP header in routed mode)")         \
    /* Open and close */                                                                           \
    X(OpenRefused, 2525, "an open was refused: the device was already open, or not ready")         \
    X(OpenLockBusy, 2536, "an open was refused: another open or close held the device")            \
    X(CloseLockBusy, 2569, "a close failed: another open or close held the device")                \
    /* Read completion */                                                                          \
    X(ReadBufferTooSmall, 2641,                                                                    \
      "a frame was larger than the read's buffer; the frame was dropped")                          \
    X(ReadCopyFault, 2656, "a frame could not be copied into the read's buffer")                   \
    /* Injected frames */                                                                          \
    X(InjectIndicationFault, 2999,                                                                 \
      "a reply the adapter made itself (ARP, DHCP, neighbour) faulted while it was indicated")     \
    /* Opening the device to every user */                                                         \
    X(NoSymbolicLink, 3051, "opening the device to every user: the device had no link name")       \
    X(SecurityDescriptorFailed, 3059,                                                              \
      "opening the device to every user: its security descriptor could not be built")              \
    X(OpenDeviceFailed, 3082, "opening the device to every user: the device could not be opened")  \
    X(SetSecurityFailed, 3090, "opening the device to every user: its security could not be set")  \
    X(CloseDeviceFailed, 3098, "opening the device to every user: the device could not be closed")

// Turns one table entry into one constant: X(OpenRefused, 2525, ...) becomes constexpr ULONG
// kSiteOpenRefused = 2525, the name that OpenDevice passes to RecordError. The ## joins the
// entry's name to the kSite prefix, so renaming an entry renames its constant and each use of the
// old name stops compiling. Changing a number has no such guard: the driver still builds, but a
// tool with the earlier table would put the wrong words to the status text. The words parameter is
// left out of the expansion, so this use of the table puts no text into the driver.
#define QEV_ERROR_SITE_CONSTANT(Name, number, words) constexpr ULONG kSite##Name = number;
// Expands the whole table at file scope, one constant per entry, so the constant macro has to be
// defined above this line. Two entries with the same name fail to compile as a redefinition, but
// two with the same number compile without complaint and could not be told apart in the status
// text, so a new site needs a number not yet in the table. A new entry also needs the trailing
// backslash unless it is the last, since the table is a single macro definition. The helper macro
// is removed afterwards, while QEV_ERROR_SITES stays defined for other expansions.
QEV_ERROR_SITES(QEV_ERROR_SITE_CONSTANT)
#undef QEV_ERROR_SITE_CONSTANT
