// Nonpaged pool: tagged blocks of system memory (below 4 GiB on every host), with the checks
// of a driver verifier on every free and a leak list by tag at the end of a session. A fresh
// block holds a pattern, never zeros: real pool comes back holding old data, and a driver that
// reads what it never wrote must not find the zeros it may have hoped for.
// Runs on: the calling thread or fiber, up to DISPATCH_LEVEL (nonpaged pool); the leak list on the
// driving thread as the session ends.
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "platform/runtime/adapter_lifetime.h"
#include "scsitext/hex.h"
#include "platform/runtime/system_memory.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Block {
    PoolBlock info;
    bool lifetime = false;  // allocated inside a AdapterLifetimeScope: never a leak
};

struct Pool {
    std::mutex mutex;
    std::unordered_map<const void *, Block> live;
    // Blocks freed and not handed out again: a second free of one is a double free.
    std::unordered_map<const void *, PoolBlock> freed;
    unsigned failCountdown = 0;
    std::set<std::size_t> failingSizes;
    std::set<ULONG> failingTags;
};

Pool &ThePool()
{
    static Pool pool;
    return pool;
}

// Decides under the pool's lock whether failure injection takes this allocation.
bool InjectedFailure(Pool &pool, std::size_t bytes, ULONG tag)
{
    if (pool.failCountdown != 0 && --pool.failCountdown == 0) {
        return true;
    }
    return pool.failingSizes.count(bytes) != 0 || pool.failingTags.count(tag) != 0;
}

std::string DescribeBlock(const void *address, const PoolBlock &block)
{
    return "block " + DescribeAddress(address) + " (tag " + PoolTagText(block.tag) + ", " +
           std::to_string(block.bytes) + " bytes)";
}

std::string DescribeLeak(ULONG tag, const PoolUsage &usage)
{
    return "tag " + PoolTagText(tag) + ": " + std::to_string(usage.blocks) +
           (usage.blocks == 1 ? " block, " : " blocks, ") + std::to_string(usage.bytes) +
           " bytes";
}

}  // namespace

std::string PoolTagText(ULONG tag)
{
    std::string text = "'";
    for (int shift = 0; shift < 32; shift += 8) {
        auto byte = static_cast<unsigned char>(tag >> shift);
        if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            text += "\\x" + scsitext::HexDigits(byte, 2);
        }
    }
    return text + "'";
}

PoolUsage OutstandingPool(ULONG tag)
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    PoolUsage usage;
    for (const auto &[address, block] : pool.live) {
        if (block.info.tag == tag) {
            ++usage.blocks;
            usage.bytes += block.info.bytes;
        }
    }
    return usage;
}

std::optional<PoolBlock> FindPoolBlock(const void *address)
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    auto found = pool.live.find(address);
    if (found == pool.live.end()) {
        return std::nullopt;
    }
    return found->second.info;
}

void FailNthAllocation(unsigned n)
{
    if (n == 0) {
        throw std::invalid_argument("FailNthAllocation counts from 1: 1 fails the next allocation");
    }
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.failCountdown = n;
}

void FailAllocationsOfSize(std::size_t bytes)
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.failingSizes.insert(bytes);
}

void FailAllocationsTagged(ULONG tag)
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.failingTags.insert(tag);
}

namespace detail {

void EndPool(Leftovers leftovers)
{
    Pool &pool = ThePool();
    std::map<ULONG, PoolUsage> leaks;  // by tag, in tag order
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        for (const auto &[address, block] : pool.live) {
            if (!block.lifetime) {
                ++leaks[block.info.tag].blocks;
                leaks[block.info.tag].bytes += block.info.bytes;
            }
            FreeSystemMemory(const_cast<void *>(address), block.info.bytes);
        }
        pool.live.clear();
        pool.freed.clear();
        pool.failCountdown = 0;
        pool.failingSizes.clear();
        pool.failingTags.clear();
    }
    std::vector<std::string> described;
    for (const auto &[tag, usage] : leaks) {
        described.push_back(DescribeLeak(tag, usage));
    }
    ReportLeftovers(leftovers, Rule::PoolLeaked, described);
}

}  // namespace detail
}  // namespace standin

using namespace standin;

extern "C" PVOID NTAPI ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    Pool &pool = ThePool();
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (InjectedFailure(pool, NumberOfBytes, Tag)) {
        return nullptr;
    }
    void *block = AllocateSystemMemory(NumberOfBytes, kFreshPoolByte);
    if (block != nullptr) {
        pool.live[block] = Block{PoolBlock{Tag, NumberOfBytes, PoolType}, InAdapterLifetimeScope()};
        pool.freed.erase(block);
    }
    return block;
}

extern "C" VOID NTAPI ExFreePool(PVOID P)
{
    Pool &pool = ThePool();
    std::unique_lock<std::mutex> lock(pool.mutex);
    auto found = pool.live.find(P);
    if (found != pool.live.end()) {
        FreeSystemMemory(P, found->second.info.bytes);
        pool.freed.insert_or_assign(P, found->second.info);
        pool.live.erase(found);
        return;
    }
    auto freed = pool.freed.find(P);
    std::optional<PoolBlock> earlier;
    if (freed != pool.freed.end()) {
        earlier = freed->second;
    }
    lock.unlock();
    if (earlier) {
        Verifier::Report(Rule::PoolFreedTwice, DescribeBlock(P, *earlier));
    } else {
        Verifier::Report(Rule::PoolFreeOfForeignMemory, "address " + DescribeAddress(P));
    }
}
