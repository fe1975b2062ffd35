// Moving data between a request's buffer and the bounce buffer, one page of the request's
// buffer at a time, through the port driver's register-buffer accessors.
#include "adapter/miniport/miniport.h"

#define PAGE_BYTES 4096

// One chunk, either way; the direction is the same for every chunk of a copy.
static inline VOID CopyChunk(PUCHAR RequestBuffer, PUCHAR BounceBuffer, ULONG Count,
                             BOOLEAN ToRequest)
{
    if (ToRequest) {
        ScsiPortReadRegisterBufferUchar(BounceBuffer, RequestBuffer, Count);
    } else {
        ScsiPortWriteRegisterBufferUchar(BounceBuffer, RequestBuffer, Count);
    }
}

// The part up to the end of the request buffer's first page, then whole pages, then the rest.
VOID ScsiCopyBufferBytes(PUCHAR RequestBuffer, PUCHAR BounceBuffer, ULONG ByteCount,
                         BOOLEAN ToRequest)
{
    ULONG head = PAGE_BYTES - (ULONG)((ULONG_PTR)RequestBuffer & (PAGE_BYTES - 1));
    if (head > ByteCount) {
        head = ByteCount;
    }
    if (head != 0) {
        CopyChunk(RequestBuffer, BounceBuffer, head, ToRequest);
        RequestBuffer += head;
        BounceBuffer += head;
        ByteCount -= head;
    }
    for (; ByteCount >= PAGE_BYTES; ByteCount -= PAGE_BYTES) {
        CopyChunk(RequestBuffer, BounceBuffer, PAGE_BYTES, ToRequest);
        RequestBuffer += PAGE_BYTES;
        BounceBuffer += PAGE_BYTES;
    }
    if (ByteCount != 0) {
        CopyChunk(RequestBuffer, BounceBuffer, ByteCount, ToRequest);
    }
}
