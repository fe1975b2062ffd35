// Pool: blocks by tag, the verifier's checks on frees and leaks, and failure injection.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/runtime/address_sanitizer.h"
#include "platform/runtime/adapter_lifetime.h"
#include "platform/runtime/system_memory.h"
#include "platform/kernel/model.h"
#include "tests/support/kernel_test.h"

namespace bulkscsi::test {
namespace {

// Allocates and frees pool through ExAllocatePoolWithTag and ExFreePool and checks the model's
// account of it. OutstandingPool and FindPoolBlock show the live blocks, while a wrong free or a
// leak becomes a finding that the test takes and compares. FailNthAllocation and
// FailAllocationsOfSize make allocations return null, and Refusals turns that into a list of which
// ones failed. Injection lasts until the session ends; the end also lists leaks by tag and frees
// pool kept by a lifetime scope.
constexpr ULONG kWdm = standin::PoolTag("Wdm ");
// The last byte is not printable, so the tag's text form has to escape it.
constexpr ULONG kOther = standin::PoolTag("Oth\x01");

class PoolTest : public KernelTest {
protected:
    void *Allocate(std::size_t bytes, ULONG tag = kWdm)
    {
        return ExAllocatePoolWithTag(NonPagedPool, bytes, tag);
    }

    // Allocates n blocks of the size and tells which ones pool refused.
    std::vector<bool> Refusals(int n, std::size_t bytes)
    {
        std::vector<bool> refused;
        for (int i = 0; i < n; ++i) {
            void *block = Allocate(bytes);
            refused.push_back(block == nullptr);
            // Freed at once, so the blocks never pile up and a test using this leaves nothing
            // outstanding. Entry i of the result is true when allocation i was refused.
            if (block != nullptr) {
                ExFreePool(block);
            }
        }
        return refused;
    }
};

TEST_F(PoolTest, TagTextShowsTheBytesInMemoryOrder)
{
    // The first character is in the lowest byte: 'W' is 0x57, 'd' 0x64, 'm' 0x6D and the space
    // 0x20 on top. Stored little-endian, the tag reads as "Wdm " in memory.
    EXPECT_EQ(kWdm, 0x206D6457u);
    EXPECT_EQ(standin::PoolTagText(kWdm), "'Wdm '");
    EXPECT_EQ(standin::PoolTagText(kOther), "'Oth\\x01'");
}

TEST_F(PoolTest, OutstandingBlocksAreCountedByTagUntilFreed)
{
    void *first = Allocate(36);
    void *second = Allocate(100);
    void *other = Allocate(10, kOther);
    // Two blocks of 36 and 100 bytes make 136, the sizes as asked for, with no rounding.
    EXPECT_EQ(standin::OutstandingPool(kWdm), (standin::PoolUsage{2, 136}));
    EXPECT_EQ(standin::OutstandingPool(kOther), (standin::PoolUsage{1, 10}));

    auto block = standin::FindPoolBlock(second);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->tag, kWdm);
    EXPECT_EQ(block->bytes, 100u);
    EXPECT_EQ(block->type, NonPagedPool);

    ExFreePool(second);
    EXPECT_FALSE(standin::FindPoolBlock(second).has_value());
    EXPECT_EQ(standin::OutstandingPool(kWdm), (standin::PoolUsage{1, 36}));
    ExFreePool(first);
    ExFreePool(other);
    EXPECT_EQ(standin::OutstandingPool(kWdm), (standin::PoolUsage{}));
}

// The command record carries 32-bit addresses of pool memory, on every host. A block comes
// back holding the fresh pattern, also where an earlier block of its size held other bytes.
TEST_F(PoolTest, BlocksArePatternedSystemMemoryWithin32Bits)
{
    // The second round is the one that may get back memory the first has zeroed, so it shows that
    // the pattern is written at each allocation.
    for (int round = 0; round < 2; ++round) {
        for (std::size_t bytes : {std::size_t{1}, std::size_t{36}, std::size_t{65536}}) {
            SCOPED_TRACE(testing::Message() << bytes << " bytes, round " << round);
            auto *block = static_cast<unsigned char *>(Allocate(bytes));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(standin::IsSystemMemory(block));
            // Checks the end of the block as well as its start, since an address anywhere in it
            // has to fit in 32 bits.
            EXPECT_LE(reinterpret_cast<uintptr_t>(block) + bytes, uintptr_t{0xFFFFFFFF});
            std::vector<unsigned char> fresh(bytes, standin::kFreshPoolByte);
            EXPECT_EQ(std::memcmp(block, fresh.data(), bytes), 0);
            // Leaves bytes that differ from the fresh pattern for a later block of this size to
            // overwrite.
            std::memset(block, 0, bytes);
            ExFreePool(block);
        }
    }
}

// A stale pointer into freed pool reads the freed pattern, or is stopped by AddressSanitizer.
TEST_F(PoolTest, FreedBlocksHoldTheFreedPatternOrArePoisoned)
{
    auto *block = static_cast<unsigned char *>(Allocate(64));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x11, 64);
    ExFreePool(block);
    for (std::size_t i = 0; i < 64; ++i) {
        // Under AddressSanitizer a read of a freed byte would stop the test, so it asks whether
        // the byte is poisoned and doesn't read it.
        if (STANDIN_ADDRESS_SANITIZER) {
            ASSERT_TRUE(STANDIN_IS_POISONED(block + i)) << "byte " << i;
        } else {
            ASSERT_EQ(block[i], standin::kFreedMemoryByte) << "byte " << i;
        }
    }
}

TEST_F(PoolTest, SecondFreeIsReportedWithTheBlock)
{
    void *block = Allocate(36);
    ExFreePool(block);
    // The model still knows the freed block, so the finding can give its tag and size, and the
    // rule differs from that for foreign memory.
    ExFreePool(block);
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PoolFreedTwice);
    EXPECT_EQ(findings[0].object,
              "block " + standin::DescribeAddress(block) + " (tag 'Wdm ', 36 bytes)");
}

TEST_F(PoolTest, FreeOfMemoryPoolNeverGaveOutIsReported)
{
    auto *block = static_cast<unsigned char *>(Allocate(64));
    int onTheStack = 0;
    // Three addresses pool never returned: null, one inside a live block, and a variable on the
    // stack. The inner one shows that a free must name the start of a block.
    for (void *foreign : {static_cast<void *>(nullptr), static_cast<void *>(block + 16),
                          static_cast<void *>(&onTheStack)}) {
        SCOPED_TRACE(standin::DescribeAddress(foreign));
        ExFreePool(foreign);
        auto findings = TakeFindings();
        ASSERT_EQ(findings.size(), 1u);
        EXPECT_EQ(findings[0].rule, standin::Rule::PoolFreeOfForeignMemory);
        EXPECT_EQ(findings[0].object, "address " + standin::DescribeAddress(foreign));
    }
    // The free of block + 16 left the block itself alone: still one block of 64 bytes.
    EXPECT_EQ(standin::OutstandingPool(kWdm), (standin::PoolUsage{1, 64}));
    ExFreePool(block);
}

TEST_F(PoolTest, TeardownListsLeaksByTag)
{
    Allocate(65536);
    Allocate(32);
    Allocate(8, kOther);
    session_.End();
    auto findings = TakeFindings();
    // Leaks are gathered by tag, so three blocks give two findings: 65536 + 32 = 65568 bytes in
    // two blocks, and 8 bytes in one. The order isn't that of allocation, as the tag allocated
    // last comes first.
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PoolLeaked);
    EXPECT_EQ(findings[0].object, "tag 'Oth\\x01': 1 block, 8 bytes");
    EXPECT_EQ(findings[1].rule, standin::Rule::PoolLeaked);
    EXPECT_EQ(findings[1].object, "tag 'Wdm ': 2 blocks, 65568 bytes");
}

// Pool allocated inside a lifetime scope, on the scope's own thread, lasts as long as the
// system: the session frees it without a finding. Everything else left is a leak.
TEST_F(PoolTest, OnlyPoolAllocatedInsideALifetimeScopeOnItsThreadIsExcused)
{
    void *kept = nullptr;
    {
        standin::AdapterLifetimeScope lifetime;
        kept = Allocate(65536);
        // Allocated while the scope is open but on another thread, so it counts as a leak. The
        // join makes sure this happens before the scope closes.
        std::thread([&] { Allocate(8, kOther); }).join();
    }
    // Same thread as the scope, but after its end. It shares a tag with the kept block, whose
    // 65536 bytes must not appear in the finding.
    Allocate(36);
    session_.End();
    auto findings = TakeFindings();
    ASSERT_EQ(findings.size(), 2u);
    EXPECT_EQ(findings[0].rule, standin::Rule::PoolLeaked);
    EXPECT_EQ(findings[0].object, "tag 'Oth\\x01': 1 block, 8 bytes") << "another thread's";
    EXPECT_EQ(findings[1].rule, standin::Rule::PoolLeaked);
    EXPECT_EQ(findings[1].object, "tag 'Wdm ': 1 block, 36 bytes") << "after the scope";
    EXPECT_FALSE(standin::FindPoolBlock(kept).has_value()) << "the session frees it";
}

TEST_F(PoolTest, NthAllocationFromNowFails)
{
    for (unsigned n : {1u, 2u, 4u}) {
        SCOPED_TRACE(n);
        standin::FailNthAllocation(n);
        std::vector<bool> expected(5, false);
        // n counts from 1 and the list from 0: for n = 2 entry 1 is true and the other four are
        // false. Those after it show that the failure happens once.
        expected[n - 1] = true;
        EXPECT_EQ(Refusals(5, 24), expected);
    }
    // There is no allocation number 0, so the call throws.
    EXPECT_THROW(standin::FailNthAllocation(0), std::invalid_argument);
}

TEST_F(PoolTest, EveryAllocationOfAFailingSizeFails)
{
    standin::FailAllocationsOfSize(12);
    // Unlike the nth failure this one isn't used up, and it matches the exact size: 13 bytes still
    // succeed.
    EXPECT_EQ(Refusals(3, 12), (std::vector<bool>{true, true, true}));
    EXPECT_EQ(Refusals(2, 13), (std::vector<bool>{false, false}));
}

TEST_F(PoolTest, InjectionEndsWithTheSession)
{
    standin::FailAllocationsOfSize(12);
    // Neither failure is used before the session ends. If the size rule had survived, both
    // allocations below would fail; if only the nth had, the first would.
    standin::FailNthAllocation(1);
    session_.End();
    standin::KernelSession next(standin::Timing::HandDriven);
    EXPECT_EQ(Refusals(2, 12), (std::vector<bool>{false, false}));
}

}  // namespace
}  // namespace bulkscsi::test
