// What the miniport told the port driver and the register copies it asked for, in order, for
// tests to read. On by default; long runs turn it off to keep memory flat.
// Runs on: Add on the thread in a miniport routine, at its IRQL; the reads on the test's thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "standin/scsiport.h"

namespace standin {

// One ScsiPortNotification call, as the miniport made it.
struct Notification {
    SCSI_NOTIFICATION_TYPE type;
    PSCSI_REQUEST_BLOCK srb = nullptr;  // RequestComplete
    PHW_TIMER timer = nullptr;          // RequestTimerCall
    ULONG microseconds = 0;             // RequestTimerCall
    uint64_t at = 0;                    // clock time of the call, microseconds
};

// One register-buffer copy the miniport asked for.
struct RegisterCopy {
    bool toBuffer;  // ScsiPortReadRegisterBufferUchar: register (bounce) to buffer (request)
    PUCHAR registerAddress;
    PUCHAR buffer;
    ULONG count;
};

class NotificationLog {
public:
    void Add(const Notification &notification);
    void Add(const RegisterCopy &copy);
    std::vector<Notification> Notifications() const;
    std::vector<Notification> NotificationsOf(SCSI_NOTIFICATION_TYPE type) const;
    std::vector<RegisterCopy> RegisterCopies() const;
    void Clear();
    void SetEnabled(bool on);

private:
    // Written from the threads in miniport routines, read from the test's.
    mutable std::mutex mutex_;
    bool enabled_ = true;
    std::vector<Notification> notifications_;
    std::vector<RegisterCopy> copies_;
};

}  // namespace standin
