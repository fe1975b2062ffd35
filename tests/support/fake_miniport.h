// A miniport whose routines do what the test scripts, to show what the port driver model
// does around them and what its verifier reports.
// Runs on: each scripted routine on the thread the port driver model calls it on, at the level
// its gate raises it to (routine_gate.h); scripted and read on the test's thread.
#pragma once

#include <functional>

#include "standin/scsiport.h"

namespace bulkscsi::test {

struct FakeMiniport {
    std::function<ULONG(PVOID, PPORT_CONFIGURATION_INFORMATION, PBOOLEAN)> find;
    std::function<BOOLEAN(PVOID)> initialize;
    std::function<BOOLEAN(PVOID, PSCSI_REQUEST_BLOCK)> startIo;
    std::function<BOOLEAN(PVOID, ULONG)> resetBus;
    std::function<void(PVOID)> timer;

    // What the last call of the find routine was given beside the configuration.
    struct FindArguments {
        PVOID hwContext = nullptr;
        PCHAR argumentString = nullptr;
    };
    FindArguments foundWith;

    FakeMiniport();
    ~FakeMiniport();
    FakeMiniport(const FakeMiniport &) = delete;
    FakeMiniport &operator=(const FakeMiniport &) = delete;

    // A registration naming the routines below, which forward to the scripted functions.
    HW_INITIALIZATION_DATA Registration(ULONG extensionBytes = 64) const;
    static VOID NTAPI Timer(PVOID extension);
};

}  // namespace bulkscsi::test
