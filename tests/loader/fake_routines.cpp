/*
 * Plays the host's part in import binding: hands out made-up addresses by label and records the
 * requests. A request is recorded even when missing makes the answer null.
 */
#include "tests/loader/fake_routines.h"

namespace loadertest {
namespace {

constexpr uint32_t kFirstFakeAddress = 0x70000000;
constexpr uint32_t kFakeRoutineSpacing = 0x10;

}  // namespace

standin::ImportResolver FakeRoutines::Resolver()
{
    // Captures this, so the object must outlive the resolver and stay in place.
    return [this](std::string_view dll, std::string_view name) -> const void * {
        const std::string label = std::string(dll) + "!" + std::string(name);
        asked.push_back(label);
        if (missing.count(label) != 0) {
            return nullptr;
        }
        // size() is read before the insertion, so new labels get 0x70000000, 0x70000010 and so on;
        // a repeated label keeps its first address.
        auto [at, added] = given_.try_emplace(
            label, kFirstFakeAddress + static_cast<uint32_t>(given_.size()) * kFakeRoutineSpacing);
        return reinterpret_cast<const void *>(uintptr_t{at->second});
    };
}

uint32_t FakeRoutines::AddressOf(const std::string &label) const
{
    const auto at = given_.find(label);
    return at == given_.end() ? 0 : at->second;
}

// Exceptions of other types pass through to the test.
std::optional<std::string> RefusalOf(std::span<const uint8_t> file, const std::string &name,
                                     const standin::ImportResolver &resolve)
{
    try {
        standin::DriverImage::Load(file, name, resolve);
    } catch (const standin::DriverImageError &error) {
        return error.what();
    }
    return std::nullopt;
}

}  // namespace loadertest
