// Tagged non-paged memory and the driver-wide last-error record.
#pragma once

#include <ndis.h>

// Pool tags, as their four bytes in memory.
constexpr ULONG MakePoolTag(char a, char b, char c, char d) {
    return ULONG(UCHAR(a)) | ULONG(UCHAR(b)) << 8 | ULONG(UCHAR(c)) << 16 | ULONG(UCHAR(d)) << 24;
}
constexpr ULONG kTagGeneral = MakePoolTag('Q', 'E', 'V', 'A');   // everything via AllocateTagged
constexpr ULONG kTagCaptured = MakePoolTag('Q', 'E', 'V', '5');  // frames from the system
constexpr ULONG kTagInjected = MakePoolTag('Q', 'E', 'V', 'I');  // frames built by the driver

// NULL for a length of 0, a refusal or a fault; never records an error site.
PVOID AllocateTagged(ULONG length, BOOLEAN zeroFill);
// Nothing for NULL or a length of 0. The length is the one the block was allocated with.
VOID FreeTagged(PVOID pointer, ULONG length);

struct LastErrorRecordFields {
    const char* FileText;  // NULL until the first RecordError, then always the same text
    ULONG SiteNumber;
};
extern LastErrorRecordFields LastErrorRecord;

// The file text as the interlocked services take it; the text itself is never written.
inline PVOID volatile* LastErrorFileTextSlot() {
    return reinterpret_cast<PVOID volatile*>(const_cast<char**>(&LastErrorRecord.FileText));
}

// Readers on other processors may see the two fields mid-update; each is read whole.
inline const char* LastErrorFileText() {
    // An exchange that leaves NULL as it is and anything else in place: an interlocked read.
    return static_cast<const char*>(
        InterlockedCompareExchangePointer(LastErrorFileTextSlot(), NULL, NULL));
}
inline ULONG LastErrorSiteNumber() {
    return ReadULongNoFence(&LastErrorRecord.SiteNumber);
}

// Overwrites the record with a site of the error table. Any IRQL, also inside a guard's handler.
VOID RecordError(ULONG site);
