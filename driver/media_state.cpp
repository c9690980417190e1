// The media state that NDIS sees: the link follows the process unless the registry pins it up.
#include <ndis.h>

#include "driver/adapter.h"
#include "driver/miniport.h"

VOID SetMediaState(Adapter* adapter, UCHAR state) {
    // The whole byte counts: a connected state given again with another non-zero byte is reported
    // again.
    if (state == ReadUCharNoFence(&adapter->MediaConnected)) {
        return;
    }
    if (ReadUCharNoFence(&adapter->MediaAlwaysConnected) != 0) {
        return;
    }
    NDIS_STATUS code = state != 0 ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT;
    // An indication has no result; a fault raised inside it must not unwind through the caller,
    // and the new state is kept all the same.
    SEH_TRY {
        NdisMIndicateStatus(adapter->MiniportHandle, code, NULL, 0);
        NdisMIndicateStatusComplete(adapter->MiniportHandle);
    }
    SEH_EXCEPT {}
    WriteUCharNoFence(&adapter->MediaConnected, state);
}
