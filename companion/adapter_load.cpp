// How the pair comes up in either order. The adapter driver is a legacy SCSI miniport: it looks
// for the companion's device once, as it loads, and stays only if it found one. So it is
// installed to start on demand, and each time a device of the companion has started and
// offered its interface, the companion asks for the adapter's service to be loaded. An adapter
// that is loaded already answers so; a system without the service says it has none; neither is
// the companion's failure, and the device stays started either way.
//
// The request runs on a system worker thread, outside the start request, which queues it just
// before it completes (so that the device is still sure to be there): the adapter's start-up
// opens this very device and sends it requests, which must not wait behind the plug-and-play
// manager's start.
#include "companion/companion.h"

// The service the adapter's INF installs, as the I/O manager names a service to load.
static const char kAdapterService[] =
    "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\bulkscsi";

static VOID NTAPI LoadAdapter(PDEVICE_OBJECT, PVOID Context)
{
    WCHAR path[sizeof(kAdapterService)];
    for (ULONG i = 0; i < sizeof(kAdapterService); ++i) {
        path[i] = (WCHAR)kAdapterService[i];
    }
    UNICODE_STRING service;
    service.Buffer = path;
    service.Length = (USHORT)((sizeof(kAdapterService) - 1) * sizeof(WCHAR));
    service.MaximumLength = (USHORT)sizeof(path);
    ZwLoadDriver(&service);
    IoFreeWorkItem((PIO_WORKITEM)Context);
}

// Without a work item the adapter loads only when its service is started by other means.
VOID CompanionRequestAdapterLoad(PCOMPANION_EXTENSION Companion)
{
    PIO_WORKITEM item = IoAllocateWorkItem(Companion->Self);
    if (item != NULL) {
        IoQueueWorkItem(item, LoadAdapter, DelayedWorkQueue, item);
    }
}
