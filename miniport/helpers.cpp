// Small byte helpers used across the miniport.
#include "miniport/miniport.h"

// Ten bytes, for example, take two rounds of the word loop and then two single stores; a Count of
// zero writes nothing.
VOID AtapiZeroMemory(PVOID Buffer, ULONG Count)
{
    PUCHAR bytes = (PUCHAR)Buffer;
    // Whole 32-bit words first, stored byte-wise so no alignment is assumed; then the tail.
    for (ULONG words = Count / 4; words != 0; --words) {
        bytes[0] = 0;
        bytes[1] = 0;
        bytes[2] = 0;
        bytes[3] = 0;
        bytes += 4;
    }
    for (ULONG tail = Count % 4; tail != 0; --tail) {
        *bytes++ = 0;
    }
}

// Copies upwards from the lowest byte, so overlapping buffers keep their data only when
// Destination lies below Source.
VOID AtapiCopyMemory(PVOID Destination, const VOID *Source, ULONG Count)
{
    PUCHAR to = (PUCHAR)Destination;
    const UCHAR *from = (const UCHAR *)Source;
    for (ULONG i = 0; i < Count; ++i) {
        to[i] = from[i];
    }
}

static UCHAR FoldCase(UCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (UCHAR)(c + 0x20) : c;
}

// Bytes are folded only where they differ. "USB" against "usc" therefore passes two letters and
// returns 'b' - 'c' = -1. A shared terminator ends the comparison before Count.
LONG AtapiStringCmp(const CHAR *First, const CHAR *Second, ULONG Count)
{
    for (ULONG i = 0; i < Count; ++i) {
        UCHAR a = (UCHAR)First[i];
        UCHAR b = (UCHAR)Second[i];
        if (a != b) {
            a = FoldCase(a);
            b = FoldCase(b);
            if (a != b) {
                return (LONG)a - (LONG)b;
            }
        }
        if (a == 0) {
            return 0;
        }
    }
    return 0;
}
