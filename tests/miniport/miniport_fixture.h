// A miniport on the port driver model with a hand-driven clock and work queue: each test
// builds SRBs, hands them to the driver's routines and reads what the driver did.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "miniport/miniport.h"
#include "platform/host/system_memory.h"
#include "platform/host/verifier.h"
#include "platform/scsiport/port_driver.h"
#include "platform/scsiport/srb_text.h"

namespace bulkscsi::test {

// An SRB in system memory with its own data and sense buffers.
class TestSrb {
public:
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
        s->SenseInfoBufferLength = static_cast<UCHAR>(senseBytes);
    }

    TestSrb &Cdb(std::initializer_list<UCHAR> bytes)
    {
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

// Names parameterised cases by their name field.
struct CaseName {
    template <typename Param>
    std::string operator()(const ::testing::TestParamInfo<Param> &info) const
    {
        return info.param.name;
    }
};

inline HW_INITIALIZATION_DATA MiniportRegistration()
{
    HW_INITIALIZATION_DATA hw{};
    hw.HwInitializationDataSize = sizeof(hw);
    hw.AdapterInterfaceType = Isa;
    hw.HwInitialize = AtapiHwInitialize;
    hw.HwStartIo = AtapiStartIo;
    hw.HwFindAdapter = AtapiFindController;
    hw.HwResetBus = AtapiResetController;
    hw.DeviceExtensionSize = sizeof(ADAPTER_EXTENSION);
    return hw;
}

// The notification types the miniport gave, in order.
inline std::vector<SCSI_NOTIFICATION_TYPE> Types(const std::vector<standin::Notification> &log)
{
    std::vector<SCSI_NOTIFICATION_TYPE> types;
    for (const auto &n : log) {
        types.push_back(n.type);
    }
    return types;
}

class MiniportTest : public ::testing::Test {
protected:
    standin::VerifierRecorder verifier;
    standin::PortDriver port{standin::ClockMode::Manual};
    standin::PortAdapter &adapter = port.AddAdapter(MiniportRegistration());
    ADAPTER_EXTENSION *ext = adapter.ExtensionAs<ADAPTER_EXTENSION>();

    MiniportTest() { port.RecordRegisterCopies(true); }

    void TearDown() override
    {
        for (const auto &finding : verifier.Findings()) {
            ADD_FAILURE() << "verifier: " << finding.rule << ": " << finding.object;
        }
    }

    // An outstanding command as translation leaves it, without a worker behind it.
    void HoldCommand(const TestSrb &srb)
    {
        ext->CurrentSrb = srb.get();
        ext->CommandBusy = TRUE;
        std::memset(&ext->Command, 0, sizeof(ext->Command));
        ext->Command.Cdb[0] = srb->Cdb[0];
    }
};

}  // namespace bulkscsi::test
