#include "platform/loader/standin_imports.h"

#include <cstring>

#include "standin/scsiport.h"

namespace standin {
namespace {

// The C helpers that the compiler emits for copies and fills, which the kernel exports. They
// take the platform's convention, so the stack is realigned before the host's library runs.
void *__cdecl KernelMemcpy(void *destination, const void *source, size_t bytes)
{
    return std::memcpy(destination, source, bytes);
}

// Unlike with KernelMemcpy, the two ranges may overlap.
void *__cdecl KernelMemmove(void *destination, const void *source, size_t bytes)
{
    return std::memmove(destination, source, bytes);
}

void *__cdecl KernelMemset(void *destination, int value, size_t bytes)
{
    return std::memset(destination, value, bytes);
}

// The views do not own their text; the rows below fill them from string literals, which live as
// long as the program.
struct Export {
    std::string_view module;
    std::string_view name;
    const void *routine;
};

#define EXPORT(module, name, routine) Export{module, name, reinterpret_cast<const void *>(&routine)}
// The routine's spelling doubles as its import name, so renaming the routine changes what drivers
// can find. Where the two differ, as for memcpy and KernelMemcpy, the row uses EXPORT directly.
#define KERNEL_EXPORT(routine) EXPORT("ntoskrnl.exe", #routine, routine)
#define PORT_EXPORT(routine) EXPORT("scsiport.sys", #routine, routine)

const Export kExports[] = {
    KERNEL_EXPORT(DbgPrint),
    KERNEL_EXPORT(ExAllocatePoolWithTag),
    KERNEL_EXPORT(ExFreePool),
    KERNEL_EXPORT(ExQueueWorkItem),
    KERNEL_EXPORT(ExSetTimerResolution),
    KERNEL_EXPORT(KeInitializeEvent),
    KERNEL_EXPORT(KeSetEvent),
    KERNEL_EXPORT(KeClearEvent),
    KERNEL_EXPORT(KeReadStateEvent),
    KERNEL_EXPORT(KeWaitForSingleObject),
    KERNEL_EXPORT(IoBuildDeviceIoControlRequest),
    KERNEL_EXPORT(IofCallDriver),
    KERNEL_EXPORT(IofCompleteRequest),
    KERNEL_EXPORT(IoGetDeviceInterfaces),
    KERNEL_EXPORT(IoGetDeviceObjectPointer),
    KERNEL_EXPORT(IoCreateDevice),
    KERNEL_EXPORT(IoDeleteDevice),
    KERNEL_EXPORT(IoRegisterDeviceInterface),
    KERNEL_EXPORT(IoSetDeviceInterfaceState),
    KERNEL_EXPORT(IoAttachDeviceToDeviceStack),
    KERNEL_EXPORT(IoDetachDevice),
    KERNEL_EXPORT(IoAllocateWorkItem),
    KERNEL_EXPORT(IoQueueWorkItem),
    KERNEL_EXPORT(IoFreeWorkItem),
    KERNEL_EXPORT(IoRegisterPlugPlayNotification),
    KERNEL_EXPORT(IoUnregisterPlugPlayNotification),
    KERNEL_EXPORT(PoStartNextPowerIrp),
    KERNEL_EXPORT(PoCallDriver),
    KERNEL_EXPORT(ZwLoadDriver),
    KERNEL_EXPORT(ObfDereferenceObject),
    KERNEL_EXPORT(RtlInitUnicodeString),
    KERNEL_EXPORT(RtlFreeUnicodeString),
    EXPORT("ntoskrnl.exe", "memcpy", KernelMemcpy),
    EXPORT("ntoskrnl.exe", "memmove", KernelMemmove),
    EXPORT("ntoskrnl.exe", "memset", KernelMemset),
    // On i386 the hardware abstraction layer, not the kernel, exports the IRQL query.
    EXPORT("hal.dll", "KeGetCurrentIrql", KeGetCurrentIrql),
    PORT_EXPORT(ScsiPortInitialize),
    PORT_EXPORT(ScsiPortNotification),
    PORT_EXPORT(ScsiPortReadRegisterBufferUchar),
    PORT_EXPORT(ScsiPortWriteRegisterBufferUchar),
};

}  // namespace

const void *StandinRoutine(std::string_view module, std::string_view name)
{
    // Both strings must match exactly, case included: KeGetCurrentIrql is found under hal.dll, but
    // under ntoskrnl.exe it falls through to nullptr.
    for (const Export &entry : kExports) {
        if (entry.module == module && entry.name == name) {
            return entry.routine;
        }
    }
    return nullptr;
}

}  // namespace standin
