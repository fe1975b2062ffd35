// One internal device-control request sent the way the adapter driver sends the companion's:
// built by the kernel model, its argument in Parameters.Others.Argument1, with an event and a
// status block kept here for as long as the kernel may write them. Every test that plays the
// adapter's side of a request, or a driver's below the companion, sends it through this.
// Runs on: built and sent on the sender's thread (the test's, or one it starts), at
// PASSIVE_LEVEL; its event and status block are written on the thread that completes it.
#pragma once

#include "standin/kernel.h"

namespace bulkscsi::test {

class SentRequest {
public:
    // Sends the request; it may be pending when this returns.
    SentRequest(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument);
    SentRequest(const SentRequest &) = delete;
    SentRequest &operator=(const SentRequest &) = delete;

    // What IofCallDriver returned: STATUS_PENDING while the receiver holds the request.
    NTSTATUS CallStatus() const { return callStatus_; }
    bool Completed();
    // The request's final status once it has completed.
    NTSTATUS Status() const { return ioStatus_.Status; }
    // Waits for the completion and returns the request's final status.
    NTSTATUS Wait();

private:
    KEVENT event_;
    IO_STATUS_BLOCK ioStatus_{};
    NTSTATUS callStatus_;
};

// One request of the companion contract, sent and waited for: its final status.
NTSTATUS ContractRequest(PDEVICE_OBJECT device, ULONG ioControlCode, PVOID argument);

}  // namespace bulkscsi::test
