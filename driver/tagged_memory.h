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

// Readers on other processors may see the two fields mid-update; each is read whole.
inline const char* LastErrorFileText() {
    return __atomic_load_n(&LastErrorRecord.FileText, __ATOMIC_RELAXED);
}
inline ULONG LastErrorSiteNumber() {
    return ReadULongNoFence(&LastErrorRecord.SiteNumber);
}

// Overwrites the record with a site of the error table. Any IRQL, also inside a guard's handler.
VOID RecordError(ULONG site);
