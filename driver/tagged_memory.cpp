/*
 * Wraps the NDIS memory calls in exception guards, so callers need only test the returned pointer
 * for NULL, and cleanup code can release a block without a guard of its own.
 */
#include "driver/tagged_memory.h"

PVOID AllocateTagged(ULONG length, BOOLEAN zeroFill) {
    if (length == 0) {
        return NULL;
    }
    PVOID block = NULL;
    SEH_TRY {
        if (NdisAllocateMemoryWithTag(&block, length, kTagGeneral) != NDIS_STATUS_SUCCESS) {
            return NULL;
        }
        if (zeroFill && block != NULL) {
            RtlZeroMemory(block, length);
        }
    }
    SEH_EXCEPT {
        return NULL;
    }
    return block;
}

VOID FreeTagged(PVOID pointer, ULONG length) {
    if (pointer == NULL || length == 0) {
        return;
    }
    SEH_TRY {
        NdisFreeMemory(pointer, length, 0);
    }
    SEH_EXCEPT {}
}
