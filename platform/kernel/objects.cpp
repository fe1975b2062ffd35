// Opening a device through its interface, and the references on the file objects that the
// opens give out. An open sends the device's driver IRP_MJ_CREATE, which may refuse it; a file
// object is closed (IRP_MJ_CLOSE) and freed when its last reference goes, and a plug-and-play
// driver that the close left without a device is unloaded. At a session's end the file objects
// still held are let go without a close.
// Runs on: the calling driver's thread or fiber, at PASSIVE_LEVEL; the create and close requests
// on that same thread.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "platform/runtime/adapter_lifetime.h"
#include "platform/runtime/verifier.h"
#include "platform/kernel/internal.h"

namespace standin {
namespace {

struct FileObject {
    FILE_OBJECT object{};
    std::u16string symbolicLink;
    LONG references = 1;
    // Evaluated when the open constructs the object, so it records whether that open ran inside
    // the scope, not where the last reference goes.
    bool lifetime = InAdapterLifetimeScope();  // opened by a find routine: never a leak
};

// An address is in at most one of the two containers: an open moves it into live, the last
// dereference into released. Both are read and changed only under the mutex.
struct Objects {
    std::mutex mutex;
    std::map<const void *, std::unique_ptr<FileObject>> live;
    std::set<const void *> released;  // freed at zero references, not given out again since
};

Objects &TheObjects()
{
    static Objects objects;
    return objects;
}

std::string DescribeFileObject(const FileObject &file)
{
    return "file object " + DescribeAddress(&file.object) + " on " +
           detail::NarrowText(file.symbolicLink) + ": " + std::to_string(file.references) +
           (file.references == 1 ? " reference" : " references");
}

// The close reaches the device's driver while the device is still held; a driver it left with
// no device goes. A driver gone already is not touched (the close itself is the finding).
void Close(PDEVICE_OBJECT device)
{
    bool driverGone = detail::IsDriverUnloaded(device);
    PDRIVER_OBJECT driver = device->DriverObject;
    detail::SendAndWait(device, IRP_MJ_CLOSE, 0, STATUS_SUCCESS);
    detail::DereferenceDevice(device);
    if (!driverGone) {
        detail::UnloadIfDeviceless(driver);
    }
}

}  // namespace

std::size_t ReferencedFileObjects(PDEVICE_OBJECT device)
{
    Objects &objects = TheObjects();
    std::lock_guard<std::mutex> lock(objects.mutex);
    std::size_t count = 0;
    for (const auto &[address, file] : objects.live) {
        // Counts file objects, not references: one open with three references left adds 1.
        count += file->object.DeviceObject == device ? 1 : 0;
    }
    return count;
}

namespace detail {

// Lets go of every file object still live, whatever its count. Those opened in a lifetime scope
// are freed too, but not listed as leaks.
void EndFileObjects(Leftovers leftovers)
{
    Objects &objects = TheObjects();
    std::vector<std::string> leaked;
    {
        std::lock_guard<std::mutex> lock(objects.mutex);
        for (const auto &[address, file] : objects.live) {
            if (!file->lifetime) {
                leaked.push_back(DescribeFileObject(*file));
            }
            // A file object holds one device reference however many references it has itself, so
            // one is given back here.
            DereferenceDevice(file->object.DeviceObject);
        }
        objects.live.clear();
        objects.released.clear();
    }
    // The descriptions are copies made before the objects were freed, so the report can run
    // without the lock.
    ReportLeftovers(leftovers, Rule::ReferenceLeaked, leaked);
}

}  // namespace detail
}  // namespace standin

using namespace standin;

extern "C" NTSTATUS NTAPI IoGetDeviceObjectPointer(PUNICODE_STRING ObjectName,
                                                   ACCESS_MASK DesiredAccess,
                                                   PFILE_OBJECT *FileObject,
                                                   PDEVICE_OBJECT *DeviceObject)
{
    std::u16string name = detail::TextOf(*ObjectName);
    detail::OpenTarget target = detail::OpenInterface(name, DesiredAccess);
    if (!NT_SUCCESS(target.status)) {
        return target.status;
    }
    if (!detail::ReferenceDevice(target.device)) {
        return STATUS_OBJECT_NAME_NOT_FOUND;  // deleted since the interface was found
    }
    NTSTATUS created = detail::SendAndWait(target.device, IRP_MJ_CREATE, 0, STATUS_SUCCESS);
    if (!NT_SUCCESS(created)) {
        detail::DereferenceDevice(target.device);
        return created;
    }
    auto file = std::make_unique<standin::FileObject>();
    file->object.Type = IO_TYPE_FILE;
    file->object.Size = sizeof(FILE_OBJECT);
    file->object.DeviceObject = target.device;
    file->symbolicLink = std::move(name);

    Objects &objects = TheObjects();
    std::lock_guard<std::mutex> lock(objects.mutex);
    *FileObject = &file->object;
    *DeviceObject = target.device;
    objects.released.erase(&file->object);
    objects.live.emplace(&file->object, std::move(file));
    return STATUS_SUCCESS;
}

extern "C" LONG_PTR FASTCALL ObfDereferenceObject(PVOID Object)
{
    Objects &objects = TheObjects();
    std::unique_lock<std::mutex> lock(objects.mutex);
    auto found = objects.live.find(Object);
    if (found != objects.live.end()) {
        LONG left = --found->second->references;
        if (left == 0) {
            PDEVICE_OBJECT device = found->second->object.DeviceObject;
            objects.live.erase(found);
            objects.released.insert(Object);
            lock.unlock();
            Close(device);
        }
        return left;
    }
    bool atZero = objects.released.count(Object) != 0;
    lock.unlock();
    Verifier::Report(atZero ? Rule::DereferenceAtZero : Rule::DereferenceOfUnknownObject,
                     "object " + DescribeAddress(Object));
    return 0;
}
