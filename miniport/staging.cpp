// Moving data between a request's buffer and the bounce buffer, one page of the request's
// buffer at a time, through the port driver's register-buffer accessors.
#include "miniport/miniport.h"

#define PAGE_BYTES 4096

VOID ScsiCopyBufferBytes(PUCHAR RequestBuffer, PUCHAR BounceBuffer, ULONG ByteCount,
                         BOOLEAN ToRequest)
{
    while (ByteCount != 0) {
        ULONG chunk = PAGE_BYTES - (ULONG)((ULONG_PTR)RequestBuffer & (PAGE_BYTES - 1));
        if (chunk > ByteCount) {
            chunk = ByteCount;
        }
        if (ToRequest) {
            ScsiPortReadRegisterBufferUchar(BounceBuffer, RequestBuffer, chunk);
        } else {
            ScsiPortWriteRegisterBufferUchar(BounceBuffer, RequestBuffer, chunk);
        }
        RequestBuffer += chunk;
        BounceBuffer += chunk;
        ByteCount -= chunk;
    }
}
