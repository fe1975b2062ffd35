/*
 * Records events in two lists behind one mutex and returns copies, so a reader can walk a result
 * while miniport routines go on adding. Each list keeps only its own order: a RegisterCopy carries
 * no clock time to place it among the notifications.
 */
#include "platform/scsiport/notification_log.h"

#include <algorithm>
#include <iterator>

namespace standin {

void NotificationLog::Add(const Notification &notification)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // While off, new entries are dropped, but those already held stay readable.
    if (enabled_) {
        notifications_.push_back(notification);
    }
}

void NotificationLog::Add(const RegisterCopy &copy)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (enabled_) {
        copies_.push_back(copy);
    }
}

std::vector<Notification> NotificationLog::Notifications() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
}

std::vector<Notification> NotificationLog::NotificationsOf(SCSI_NOTIFICATION_TYPE type) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Notification> matching;
    std::copy_if(notifications_.begin(), notifications_.end(), std::back_inserter(matching),
                 [&](const Notification &n) { return n.type == type; });
    return matching;
}

std::vector<RegisterCopy> NotificationLog::RegisterCopies() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return copies_;
}

void NotificationLog::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties both lists and leaves the on or off setting as it is.
    notifications_.clear();
    copies_.clear();
}

void NotificationLog::SetEnabled(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = on;
}

}  // namespace standin
