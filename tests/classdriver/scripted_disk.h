// A small disk behind the companion double, so that the class-driver model meets the real
// driver: INQUIRY, READ CAPACITY, MODE SENSE(6), TEST UNIT READY, READ(10) and WRITE(10)
// against 512-byte blocks in memory. The test scripts the device status codes that the next
// commands of an operation code answer with; a command answered with an error moves no data.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "tests/support/companion_double.h"

namespace bulkscsi::test {

class ScriptedDisk {
public:
    static constexpr std::uint32_t kBlockSize = 512;

    explicit ScriptedDisk(std::uint32_t blocks);

    // The next commands with this operation code answer these codes, in turn, then succeed.
    void Script(UCHAR operationCode, std::vector<UCHAR> deviceStatuses);
    // MODE SENSE reports it, and every WRITE(10) is refused with CMD_STATUS_WRITE_PROTECTED.
    void SetWriteProtected(bool writeProtected);
    // For CompanionDouble::AnswerCommands; the disk must outlive the double's use of it.
    CommandRun Run();

    // The medium's bytes; read or change them only while no command runs.
    std::vector<std::uint8_t> &Medium() { return medium_; }

private:
    void Carry(USB_COMMAND_BLOCK &record);
    UCHAR NextStatus(UCHAR operationCode);
    void Transfer(USB_COMMAND_BLOCK &record, bool toDevice);

    std::mutex mutex_;
    std::vector<std::uint8_t> medium_;
    std::map<UCHAR, std::deque<UCHAR>> scripts_;
    bool writeProtected_ = false;
};

}  // namespace bulkscsi::test
