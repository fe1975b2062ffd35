// Binding a driver file's imports to the routines the host resolves for them (load_steps.h).
// Runs on: the loading thread; no IRQL: outside the kernel model.
#include "platform/loader/load_steps.h"

#include <cstring>
#include <vector>

namespace standin {
namespace {

constexpr uint64_t kLargest32BitAddress = 0xFFFFFFFF;

// "a", "a and b", "a, b and c".
std::string Listed(const std::vector<std::string> &items)
{
    std::string text;
    for (size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == items.size() ? " and " : ", ") + items[i];
    }
    return text;
}

void RefuseOrdinals(const pe::Image &image, const std::string &file)
{
    for (const pe::ImportedModule &module : image.imports) {
        for (const pe::ImportedFunction &function : module.functions) {
            if (function.ordinal) {
                Refuse(file, "imports ordinal " + std::to_string(*function.ordinal) + " from " +
                                 module.name + ", and the loader binds imports by name only");
            }
        }
    }
}

struct Binding {
    uint32_t slot;
    uintptr_t address;
    std::string label;  // "ntoskrnl.exe!ExFreePool"
};

// Resolves every import before any refusal, so that one message names all that are missing.
std::vector<Binding> Resolve(const pe::Image &image, const ImportResolver &resolve,
                             const std::string &file)
{
    std::vector<Binding> bindings;
    std::vector<std::string> missing;
    for (const pe::ImportedModule &module : image.imports) {
        const std::string dll = pe::ModuleKey(module.name);
        for (const pe::ImportedFunction &function : module.functions) {
            const void *address = resolve(dll, function.name);
            const std::string label = dll + "!" + function.name;
            if (address == nullptr) {
                missing.push_back(label);
            }
            bindings.push_back({function.slot, reinterpret_cast<uintptr_t>(address), label});
        }
    }
    if (!missing.empty()) {
        Refuse(file,
               "imports " + Listed(missing) + ", which the platform stand-in does not provide");
    }
    return bindings;
}

}  // namespace

void BindImports(std::span<uint8_t> laidOut, const pe::Image &image, const ImportResolver &resolve,
                 const std::string &file)
{
    RefuseOrdinals(image, file);
    for (const Binding &binding : Resolve(image, resolve, file)) {
        if (uint64_t{binding.address} > kLargest32BitAddress) {
            Refuse(file, binding.label + " resolves to " + pe::Hex(binding.address) +
                             ", above 4 GiB, which its 32-bit import address table entry "
                             "cannot hold: load driver files in the 32-bit host build");
        }
        const auto address = static_cast<uint32_t>(binding.address);
        std::memcpy(laidOut.data() + binding.slot, &address, sizeof(address));
    }
}

}  // namespace standin
