// Small byte helpers used across the miniport.
#include "adapter/miniport/miniport.h"

// Word-sized views of memory that the compiler may not assume holds only words.
typedef ULONG __attribute__((__may_alias__)) ALIASED_ULONG;

static BOOLEAN AlignedTo(const VOID *Address, ULONG_PTR Bytes)
{
    return ((ULONG_PTR)Address & (Bytes - 1)) == 0;
}

VOID AtapiZeroMemory(PVOID Buffer, ULONG Count)
{
    PUCHAR bytes = (PUCHAR)Buffer;
    ULONG words = Count / 4;
    // Whole 32-bit words first: one store each where the buffer is word-aligned (the command
    // record, the bounce buffer), stored byte-wise otherwise; then the tail.
    if (AlignedTo(bytes, sizeof(ULONG))) {
        ALIASED_ULONG *word = (ALIASED_ULONG *)bytes;
        for (ULONG i = 0; i < words; ++i) {
            word[i] = 0;
        }
        bytes += words * 4;
    } else {
        for (; words != 0; --words) {
            bytes[0] = 0;
            bytes[1] = 0;
            bytes[2] = 0;
            bytes[3] = 0;
            bytes += 4;
        }
    }
    for (ULONG tail = Count % 4; tail != 0; --tail) {
        *bytes++ = 0;
    }
}

// Copying upwards in whole words gives the same result as byte by byte, even when the two
// ranges overlap: both are word-aligned, so their distance is a whole number of words, and each
// word is read either wholly before or wholly after it is written. The record's CDB starts two
// bytes in, so a CDB goes byte by byte.
VOID AtapiCopyMemory(PVOID Destination, const VOID *Source, ULONG Count)
{
    PUCHAR to = (PUCHAR)Destination;
    const UCHAR *from = (const UCHAR *)Source;
    if (AlignedTo(to, sizeof(ULONG)) && AlignedTo(from, sizeof(ULONG))) {
        ULONG words = Count / 4;
        for (ULONG i = 0; i < words; ++i) {
            ((ALIASED_ULONG *)to)[i] = ((const ALIASED_ULONG *)from)[i];
        }
        to += words * 4;
        from += words * 4;
        Count %= 4;
    }
    for (ULONG i = 0; i < Count; ++i) {
        to[i] = from[i];
    }
}

static UCHAR FoldCase(UCHAR c)
{
    return (c >= 'A' && c <= 'Z') ? (UCHAR)(c + 0x20) : c;
}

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
