// Driver services: the drivers a system has installed, by service name, and ZwLoadDriver, which
// loads one of them on request as the service control manager's start does. Loads are one at a
// time, as the I/O manager runs them on one system thread; the entry routine is called with the
// service's registry path, on the thread that asked.
// Runs on: ZwLoadDriver on the thread that asks (a driver's work item), at PASSIVE_LEVEL, which is
// checked; InstallService on the driving thread.
#include <map>
#include <mutex>

#include "platform/runtime/driver_call.h"
#include "platform/runtime/irql.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct Installed {
    PDRIVER_INITIALIZE entry = nullptr;
    PDRIVER_OBJECT driver = nullptr;
    ServiceState state;
};

struct Services {
    std::mutex loading;  // held while an entry routine runs
    std::mutex mutex;    // guards the table
    std::map<std::u16string, Installed> installed;
};

Services &TheServices()
{
    static Services services;
    return services;
}

char16_t Lower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c; }

std::u16string Key(std::u16string_view name)
{
    std::u16string key;
    for (char16_t c : name) {
        key += Lower(c);
    }
    return key;
}

// "\Registry\Machine\System\CurrentControlSet\Services\bulkscsi" names the service bulkscsi.
std::u16string ServiceNameOf(const std::u16string &path)
{
    std::size_t slash = path.find_last_of(u'\\');
    return Key(slash == std::u16string::npos ? path : path.substr(slash + 1));
}

}  // namespace

void InstallService(std::u16string_view name, PDRIVER_INITIALIZE entry, PDRIVER_OBJECT driver)
{
    Services &services = TheServices();
    std::lock_guard<std::mutex> lock(services.mutex);
    services.installed[Key(name)] = Installed{entry, driver, {}};
}

std::optional<ServiceState> Service(std::u16string_view name)
{
    Services &services = TheServices();
    std::lock_guard<std::mutex> lock(services.mutex);
    auto found = services.installed.find(Key(name));
    if (found == services.installed.end()) {
        return std::nullopt;
    }
    return found->second.state;
}

void detail::ResetServices()
{
    Services &services = TheServices();
    std::lock_guard<std::mutex> lock(services.mutex);
    services.installed.clear();
}

}  // namespace standin

using namespace standin;

extern "C" NTSTATUS NTAPI ZwLoadDriver(PUNICODE_STRING DriverServiceName)
{
    if (CurrentIrql() != PASSIVE_LEVEL) {
        Verifier::Report(Rule::LoadDriverAtRaisedIrql, "ZwLoadDriver");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (DriverServiceName == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    const std::u16string name = ServiceNameOf(detail::TextOf(*DriverServiceName));
    Services &services = TheServices();
    std::lock_guard<std::mutex> load(services.loading);
    Installed service;
    {
        std::lock_guard<std::mutex> lock(services.mutex);
        auto found = services.installed.find(name);
        if (found == services.installed.end()) {
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        ++found->second.state.loadsAsked;
        if (found->second.state.loaded) {
            return STATUS_IMAGE_ALREADY_LOADED;
        }
        service = found->second;
    }
    UNICODE_STRING registryPath = *DriverServiceName;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    {
        DriverCall call("DriverEntry");
        status = service.entry(service.driver, &registryPath);
    }
    std::lock_guard<std::mutex> lock(services.mutex);
    auto found = services.installed.find(name);
    if (found != services.installed.end()) {
        found->second.state.loaded = NT_SUCCESS(status);
        found->second.state.lastEntryStatus = status;
    }
    return status;
}
