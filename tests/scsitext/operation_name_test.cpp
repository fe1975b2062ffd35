// SCSI operation codes by name, as findings, traces and reports show them.
#include <gtest/gtest.h>

#include <cstdint>

#include "scsitext/operation_name.h"

namespace scsitext {
namespace {

struct Named {
    std::uint8_t operationCode;
    const char *name;
};

TEST(OperationName, NamesTheCommandsThatPassThroughAndGivesTheCodeOfOthers)
{
    for (const Named &c : {
             Named{0x00, "TEST UNIT READY"},
             Named{0x1A, "MODE SENSE(6)"},
             Named{0x5A, "MODE SENSE(10)"},
             Named{0x28, "READ(10)"},
             Named{0x2A, "WRITE(10)"},
             Named{0x35, "SYNCHRONIZE CACHE(10)"},
             Named{0x05, "opcode 0x05"},
             Named{0xA0, "opcode 0xA0"},
         }) {
        EXPECT_EQ(OperationName(c.operationCode), c.name);
    }
}

}  // namespace
}  // namespace scsitext
