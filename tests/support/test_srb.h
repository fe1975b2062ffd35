// An SRB as a class driver builds one, in system memory with its own data and sense buffers.
// Runs on: the test's thread, which builds it before it hands it to the port driver or the
// miniport.
#pragma once

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "platform/runtime/system_memory.h"
#include "standin/scsiport.h"

namespace bulkscsi::test {

// An SRB in system memory with its own data and sense buffers.
class TestSrb {
public:
    // A size of zero still allocates one byte, but the SRB then carries a null pointer and a zero
    // length. The tests can so describe a request without data or sense while data() and sense()
    // stay usable.
    explicit TestSrb(UCHAR function = SRB_FUNCTION_EXECUTE_SCSI, ULONG dataBytes = 0,
                     ULONG senseBytes = sizeof(SENSE_DATA))
        : srb_(sizeof(SCSI_REQUEST_BLOCK)),
          data_(dataBytes ? dataBytes : 1),
          sense_(senseBytes ? senseBytes : 1)
    {
        auto *s = get();
        s->Length = sizeof(SCSI_REQUEST_BLOCK);
        s->Function = function;
        s->DataBuffer = dataBytes ? data_.data() : nullptr;
        s->DataTransferLength = dataBytes;
        s->SenseInfoBuffer = senseBytes ? sense_.data() : nullptr;
        // The field is one byte wide, so senseBytes must stay below 256; 256 would be stored as 0.
        s->SenseInfoBufferLength = static_cast<UCHAR>(senseBytes);
    }

    TestSrb &Cdb(std::initializer_list<UCHAR> bytes)
    {
        // Clearing first keeps bytes of an earlier, longer command from trailing a shorter one.
        // The list must fit the Cdb array, as the copy has no bound of its own.
        std::memset(get()->Cdb, 0, sizeof(get()->Cdb));
        std::copy(bytes.begin(), bytes.end(), get()->Cdb);
        get()->CdbLength = static_cast<UCHAR>(bytes.size());
        return *this;
    }
    TestSrb &Lun(UCHAR lun)
    {
        get()->Lun = lun;
        return *this;
    }
    TestSrb &Flags(ULONG flags)
    {
        get()->SrbFlags = flags;
        return *this;
    }

    SCSI_REQUEST_BLOCK *get() const { return srb_.as<SCSI_REQUEST_BLOCK>(); }
    SCSI_REQUEST_BLOCK *operator->() const { return get(); }
    unsigned char *data() const { return data_.data(); }
    unsigned char *sense() const { return sense_.data(); }
    size_t senseSize() const { return sense_.size(); }

private:
    standin::SystemBuffer srb_;
    standin::SystemBuffer data_;
    standin::SystemBuffer sense_;
};

}  // namespace bulkscsi::test
