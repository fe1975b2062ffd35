// The bus as Linux's USB monitor (usbmon) records it, written as a pcap file of link type 220
// (LINKTYPE_USB_LINUX_MMAPPED: a 64-byte header per event, then the data): every submission and
// completion the bus observer sees, the hub's enumeration first. Wireshark and tshark read it,
// and from the configuration descriptor in the enumeration tell the mass-storage pipes and
// decode the bulk-only wrappers and the SCSI commands in them.
// Runs on: Record on the bus observer's threads (submitting and completing), under its own lock;
// made and flushed by the driving thread. No IRQL: outside the kernel model.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/usb/transfer_event.h"

namespace standin::usb {

// The 64-byte event header, in the order usbmon lays it out.
std::vector<std::uint8_t> UsbmonRecord(const TransferEvent &event, std::chrono::system_clock::time_point origin);

class UsbmonCapture {
public:
    // Creates the file and writes the pcap header; throws std::runtime_error naming the file
    // when it cannot. Event times count from `origin`, the wall-clock time the bus's clock
    // started.
    UsbmonCapture(const std::filesystem::path &path,
                  std::chrono::system_clock::time_point origin = std::chrono::system_clock::now());

    // Safe from any thread, in the bus's order.
    void Record(const TransferEvent &event);
    // Writes out what is buffered; throws std::runtime_error when the file cannot take it.
    void Flush();

private:
    std::filesystem::path path_;
    std::chrono::system_clock::time_point origin_;
    std::mutex mutex_;
    std::ofstream out_;
};

}  // namespace standin::usb
