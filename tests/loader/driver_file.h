// bulkscsi.sys as the i386 build links it, read and parsed for the tests that load it.
// Runs on: the test's thread, which reads the file; no IRQL: outside the kernel model.
#pragma once

#include "platform/loader/pe_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace loadertest {

class DriverFileTest : public testing::Test {
protected:
    void SetUp() override;

    std::vector<uint8_t> file_;
    pe::Image layout_;  // what the file says, before loading
};

}  // namespace loadertest
