// The layout probe: every record and constant that the driver shares with the platform, and
// the driver's own records that the companion driver and the port driver see, measured by the
// compiler. Built once by the i386 cross compiler against the kit headers and once by the host
// compiler against the stand-in, both through miniport/platform.h, as the driver itself is.
#include "miniport/adapter.h"
#include "contract/bulk_interface.h"
#include "usbbridge/usbbridge.h"
#include "tests/layout/probe_format.h"

#include <bit>

namespace {

using layout::ProbeEntry;

// Packs one measurement into a fixed-size entry; the four macros below all end here, the bit-field
// one by way of BitsEntry. The name arrives as a reference to an array, so the compiler deduces N
// from the literal and no length has to be passed. Being constexpr, it can run inside the
// initialiser of kEntries, which is where the measuring takes place.
template <size_t N>
constexpr ProbeEntry Entry(const char (&name)[N], uint32_t kind, uint32_t first, uint32_t second)
{
    // N counts the terminating zero as well: "KEVENT.Header" has 13 characters and gives N = 14. A
    // name that is too long therefore stops the build instead of being cut short or written past
    // the array. Whoever adds a deeply nested field meets this limit first, since the name is the
    // full spelling of the record and the member path.
    static_assert(N <= sizeof(ProbeEntry::name), "a probe name fits its entry");
    // The empty braces initialise the whole entry, so the bytes of name behind a short literal
    // have a definite value. Without them those bytes would be indeterminate, and an entry holding
    // such bytes could not initialise a constexpr table.
    ProbeEntry entry{};
    // An array cannot be assigned as a whole, so the characters are copied one by one, the
    // terminating zero included.
    for (size_t i = 0; i < N; ++i) {
        entry.name[i] = name[i];
    }
    // The kind decides how the two numbers are read: size and alignment in bytes for a record,
    // offset and size in bytes for a field, first bit and width in bits for a bit-field, and the
    // value followed by 0 for a constant.
    entry.kind = kind;
    entry.first = first;
    entry.second = second;
    return entry;
}

// The raw bytes of a record, as a type that std::bit_cast can return. The array needs the struct
// around it because a function cannot return a bare array.
template <typename Record>
struct ByteImage {
    // std::bit_cast demands that source and target have the same size, so the length follows the
    // record and must not be a fixed number.
    unsigned char bytes[sizeof(Record)];
};

// Finds where a bit-field lives by setting all its bits in a zeroed record and reading the
// record back as bytes: the compiler's own placement, with no assumption about bit order.
template <typename Record, size_t N, typename SetAllBits>
constexpr ProbeEntry BitsEntry(const char (&name)[N], SetAllBits setAllBits)
{
    // All members have to start at zero: the scan below takes every set bit for part of the
    // measured member, so a one left anywhere else would shift the start or add to the width.
    Record record{};
    // The callback is handed in because a bit-field can be named neither by a pointer to member
    // nor by offsetof; only code that spells out the member can set it.
    setAllBits(record);
    // In a constant expression this conversion accepts no record that contains a pointer or a
    // union, and padding would come out as indeterminate bytes that the loop could not read. The
    // bit-field measure therefore suits flat records without gaps; the table uses it for
    // SENSE_DATA alone.
    const ByteImage<Record> image = std::bit_cast<ByteImage<Record>>(record);
    uint32_t first = 0;
    uint32_t width = 0;
    // Bits are numbered through the whole record, from the least significant bit of byte 0
    // upwards, so the result is a position in the record and not one inside a byte or a storage
    // unit.
    for (uint32_t bit = 0; bit < sizeof(Record) * 8; ++bit) {
        // Bit 19, for example, is looked up in byte 19 / 8 = 2, shifted right by 19 % 8 = 3.
        if ((image.bytes[bit / 8] >> (bit % 8)) & 1) {
            // A width of 0 means that no set bit has been met yet, so first is taken at the first
            // hit and kept from then on. A four-bit member in the low half of byte 2 is hit at
            // bits 16, 17, 18 and 19 and ends as first = 16, width = 4.
            first = width == 0 ? bit : first;
            // The width is a count of set bits, not the distance from the first to the last. The
            // two agree as long as the member's bits are adjacent in this numbering.
            ++width;
        }
    }
    // The separate kind matters because these numbers are bits, while those of an ordinary field
    // are bytes: 16 here means the start of byte 2.
    return Entry(name, layout::kProbeBits, first, width);
}

// The # operator takes the argument as it is written, before any macro in it is expanded, so the
// entry carries the name used in the table even if a header defines that name as something else.
// RECORD(GUID) yields size 16 and alignment 4.
#define RECORD(record) Entry(#record, layout::kProbeRecord, sizeof(record), alignof(record))
// The three adjacent literals are joined before N is deduced, so the entry gets one name such as
// "IRP.Tail.Overlay.Thread". The null pointer is not dereferenced, because sizeof does not
// evaluate its operand. An array member is measured whole: GUID.Data4 gives offset 8 and size 8.
// Neither offsetof nor sizeof accepts a bit-field, so those go through BITS.
#define FIELD(record, member)                                               \
    Entry(#record "." #member, layout::kProbeField, offsetof(record, member), \
          sizeof(((record *)nullptr)->member))
// Inverting a member that is zero sets each of its bits whatever its width: for an unsigned
// four-bit member, ~0 is cut to its low four bits on assignment and leaves 15. The lambda captures
// nothing and does only constant work, so it can be called while the table is being compiled.
#define BITS(record, member) \
    BitsEntry<record>(#record "." #member, [](record &r) { r.member = ~r.member; })
// The cast brings enumerators, signed statuses and plain numbers to one 32-bit form.
// STATUS_UNSUCCESSFUL, negative as an NTSTATUS, is stored as 0xC0000001. A value wider than 32
// bits would lose its upper part. Commas inside inner parentheses do not split the argument, so a
// whole CTL_CODE(...) call can be passed, and its spelling becomes the name.
#define CONSTANT(name) Entry(#name, layout::kProbeConstant, (uint32_t)(name), 0)

// The registration record in the legacy form the driver declares: it ends with DeviceId.
#define LEGACY_INIT_DATA_SIZE (offsetof(HW_INITIALIZATION_DATA, DeviceId) + sizeof(PVOID))

// The compiler evaluates the whole table, so an entry that is not a constant expression fails to
// build. The array takes its length from the list, and the list's order is the order in the
// finished image. A new entry has to compile against both sets of headers, needs a name that fits,
// and must use BITS if the member is a bit-field.
constexpr ProbeEntry kEntries[] = {
    // Base types.
    RECORD(BOOLEAN), RECORD(UCHAR), RECORD(USHORT), RECORD(ULONG), RECORD(LONG), RECORD(WCHAR),
    RECORD(ULONG_PTR), RECORD(SIZE_T), RECORD(NTSTATUS), RECORD(KIRQL), RECORD(PVOID),

    // A bare LONGLONG is not measured: the stand-in gives the records that hold one (below) the
    // kit's 8-byte alignment instead of the integer type, which templates must take unadorned.
    RECORD(LARGE_INTEGER), FIELD(LARGE_INTEGER, u.LowPart), FIELD(LARGE_INTEGER, u.HighPart),
    FIELD(LARGE_INTEGER, QuadPart),

    RECORD(LIST_ENTRY), FIELD(LIST_ENTRY, Flink), FIELD(LIST_ENTRY, Blink),

    RECORD(UNICODE_STRING), FIELD(UNICODE_STRING, Length), FIELD(UNICODE_STRING, MaximumLength),
    FIELD(UNICODE_STRING, Buffer),

    RECORD(GUID), FIELD(GUID, Data1), FIELD(GUID, Data2), FIELD(GUID, Data3), FIELD(GUID, Data4),

    // Kernel records.
    RECORD(DISPATCHER_HEADER), FIELD(DISPATCHER_HEADER, Type), FIELD(DISPATCHER_HEADER, Size),
    FIELD(DISPATCHER_HEADER, SignalState), FIELD(DISPATCHER_HEADER, WaitListHead),

    RECORD(KEVENT), FIELD(KEVENT, Header),

    RECORD(WORK_QUEUE_ITEM), FIELD(WORK_QUEUE_ITEM, List), FIELD(WORK_QUEUE_ITEM, WorkerRoutine),
    FIELD(WORK_QUEUE_ITEM, Parameter),

    RECORD(IO_STATUS_BLOCK), FIELD(IO_STATUS_BLOCK, Status), FIELD(IO_STATUS_BLOCK, Pointer),
    FIELD(IO_STATUS_BLOCK, Information),

    RECORD(IO_STACK_LOCATION), FIELD(IO_STACK_LOCATION, MajorFunction),
    FIELD(IO_STACK_LOCATION, MinorFunction), FIELD(IO_STACK_LOCATION, Flags),
    FIELD(IO_STACK_LOCATION, Control),
    FIELD(IO_STACK_LOCATION, Parameters.DeviceIoControl.OutputBufferLength),
    FIELD(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength),
    FIELD(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode),
    FIELD(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer),
    FIELD(IO_STACK_LOCATION, Parameters.Others.Argument1),
    FIELD(IO_STACK_LOCATION, Parameters.Others.Argument2),
    FIELD(IO_STACK_LOCATION, Parameters.Others.Argument3),
    FIELD(IO_STACK_LOCATION, Parameters.Others.Argument4),
    FIELD(IO_STACK_LOCATION, DeviceObject), FIELD(IO_STACK_LOCATION, FileObject),
    FIELD(IO_STACK_LOCATION, CompletionRoutine), FIELD(IO_STACK_LOCATION, Context),

    // The IRP: the driver reaches its next stack location through Tail.Overlay, and the
    // kernel's routines, called by the loaded driver file, fill the rest.
    RECORD(IRP), FIELD(IRP, Type), FIELD(IRP, Size), FIELD(IRP, MdlAddress), FIELD(IRP, Flags),
    FIELD(IRP, AssociatedIrp.SystemBuffer), FIELD(IRP, ThreadListEntry), FIELD(IRP, IoStatus),
    FIELD(IRP, RequestorMode), FIELD(IRP, PendingReturned), FIELD(IRP, StackCount),
    FIELD(IRP, CurrentLocation), FIELD(IRP, Cancel), FIELD(IRP, CancelIrql),
    FIELD(IRP, ApcEnvironment), FIELD(IRP, AllocationFlags), FIELD(IRP, UserIosb),
    FIELD(IRP, UserEvent), FIELD(IRP, Overlay), FIELD(IRP, CancelRoutine),
    FIELD(IRP, UserBuffer), FIELD(IRP, Tail.Overlay.DriverContext),
    FIELD(IRP, Tail.Overlay.Thread), FIELD(IRP, Tail.Overlay.AuxiliaryBuffer),
    FIELD(IRP, Tail.Overlay.ListEntry), FIELD(IRP, Tail.Overlay.CurrentStackLocation),
    FIELD(IRP, Tail.Overlay.OriginalFileObject), FIELD(IRP, Tail),

    // SCSI records.
    RECORD(SCSI_REQUEST_BLOCK), FIELD(SCSI_REQUEST_BLOCK, Length),
    FIELD(SCSI_REQUEST_BLOCK, Function), FIELD(SCSI_REQUEST_BLOCK, SrbStatus),
    FIELD(SCSI_REQUEST_BLOCK, ScsiStatus), FIELD(SCSI_REQUEST_BLOCK, PathId),
    FIELD(SCSI_REQUEST_BLOCK, TargetId), FIELD(SCSI_REQUEST_BLOCK, Lun),
    FIELD(SCSI_REQUEST_BLOCK, QueueTag), FIELD(SCSI_REQUEST_BLOCK, QueueAction),
    FIELD(SCSI_REQUEST_BLOCK, CdbLength), FIELD(SCSI_REQUEST_BLOCK, SenseInfoBufferLength),
    FIELD(SCSI_REQUEST_BLOCK, SrbFlags), FIELD(SCSI_REQUEST_BLOCK, DataTransferLength),
    FIELD(SCSI_REQUEST_BLOCK, TimeOutValue), FIELD(SCSI_REQUEST_BLOCK, DataBuffer),
    FIELD(SCSI_REQUEST_BLOCK, SenseInfoBuffer), FIELD(SCSI_REQUEST_BLOCK, NextSrb),
    FIELD(SCSI_REQUEST_BLOCK, OriginalRequest), FIELD(SCSI_REQUEST_BLOCK, SrbExtension),
    FIELD(SCSI_REQUEST_BLOCK, InternalStatus), FIELD(SCSI_REQUEST_BLOCK, QueueSortKey),
    FIELD(SCSI_REQUEST_BLOCK, Cdb),

    RECORD(SENSE_DATA), BITS(SENSE_DATA, ErrorCode), BITS(SENSE_DATA, Valid),
    FIELD(SENSE_DATA, SegmentNumber), BITS(SENSE_DATA, SenseKey), BITS(SENSE_DATA, Reserved),
    BITS(SENSE_DATA, IncorrectLength), BITS(SENSE_DATA, EndOfMedia),
    BITS(SENSE_DATA, FileMark), FIELD(SENSE_DATA, Information),
    FIELD(SENSE_DATA, AdditionalSenseLength), FIELD(SENSE_DATA, CommandSpecificInformation),
    FIELD(SENSE_DATA, AdditionalSenseCode), FIELD(SENSE_DATA, AdditionalSenseCodeQualifier),
    FIELD(SENSE_DATA, FieldReplaceableUnitCode), FIELD(SENSE_DATA, SenseKeySpecific),

    RECORD(SRB_IO_CONTROL), FIELD(SRB_IO_CONTROL, HeaderLength),
    FIELD(SRB_IO_CONTROL, Signature), FIELD(SRB_IO_CONTROL, Timeout),
    FIELD(SRB_IO_CONTROL, ControlCode), FIELD(SRB_IO_CONTROL, ReturnCode),
    FIELD(SRB_IO_CONTROL, Length),

    // Port driver records.
    RECORD(ACCESS_RANGE), FIELD(ACCESS_RANGE, RangeStart), FIELD(ACCESS_RANGE, RangeLength),
    FIELD(ACCESS_RANGE, RangeInMemory),

    RECORD(PORT_CONFIGURATION_INFORMATION), FIELD(PORT_CONFIGURATION_INFORMATION, Length),
    FIELD(PORT_CONFIGURATION_INFORMATION, SystemIoBusNumber),
    FIELD(PORT_CONFIGURATION_INFORMATION, AdapterInterfaceType),
    FIELD(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel),
    FIELD(PORT_CONFIGURATION_INFORMATION, BusInterruptVector),
    FIELD(PORT_CONFIGURATION_INFORMATION, InterruptMode),
    FIELD(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength),
    FIELD(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaChannel),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaPort),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaWidth),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaSpeed),
    FIELD(PORT_CONFIGURATION_INFORMATION, AlignmentMask),
    FIELD(PORT_CONFIGURATION_INFORMATION, NumberOfAccessRanges),
    FIELD(PORT_CONFIGURATION_INFORMATION, AccessRanges),
    FIELD(PORT_CONFIGURATION_INFORMATION, Reserved),
    FIELD(PORT_CONFIGURATION_INFORMATION, NumberOfBuses),
    FIELD(PORT_CONFIGURATION_INFORMATION, InitiatorBusId),
    FIELD(PORT_CONFIGURATION_INFORMATION, ScatterGather),
    FIELD(PORT_CONFIGURATION_INFORMATION, Master),
    FIELD(PORT_CONFIGURATION_INFORMATION, CachesData),
    FIELD(PORT_CONFIGURATION_INFORMATION, AdapterScansDown),
    FIELD(PORT_CONFIGURATION_INFORMATION, AtdiskPrimaryClaimed),
    FIELD(PORT_CONFIGURATION_INFORMATION, AtdiskSecondaryClaimed),
    FIELD(PORT_CONFIGURATION_INFORMATION, Dma32BitAddresses),
    FIELD(PORT_CONFIGURATION_INFORMATION, DemandMode),
    FIELD(PORT_CONFIGURATION_INFORMATION, MapBuffers),
    FIELD(PORT_CONFIGURATION_INFORMATION, NeedPhysicalAddresses),
    FIELD(PORT_CONFIGURATION_INFORMATION, TaggedQueuing),
    FIELD(PORT_CONFIGURATION_INFORMATION, AutoRequestSense),
    FIELD(PORT_CONFIGURATION_INFORMATION, MultipleRequestPerLu),
    FIELD(PORT_CONFIGURATION_INFORMATION, ReceiveEvent),
    FIELD(PORT_CONFIGURATION_INFORMATION, RealModeInitialized),
    FIELD(PORT_CONFIGURATION_INFORMATION, BufferAccessScsiPortControlled),
    FIELD(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets),
    FIELD(PORT_CONFIGURATION_INFORMATION, ReservedUchars),
    FIELD(PORT_CONFIGURATION_INFORMATION, SlotNumber),
    FIELD(PORT_CONFIGURATION_INFORMATION, BusInterruptLevel2),
    FIELD(PORT_CONFIGURATION_INFORMATION, BusInterruptVector2),
    FIELD(PORT_CONFIGURATION_INFORMATION, InterruptMode2),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaChannel2),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaPort2),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaWidth2),
    FIELD(PORT_CONFIGURATION_INFORMATION, DmaSpeed2),
    FIELD(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize),
    FIELD(PORT_CONFIGURATION_INFORMATION, SpecificLuExtensionSize),
    FIELD(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize),
    FIELD(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses),
    FIELD(PORT_CONFIGURATION_INFORMATION, ResetTargetSupported),
    FIELD(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits),
    FIELD(PORT_CONFIGURATION_INFORMATION, WmiDataProvider),

    // Only the legacy part of the registration record: the kit's ends with HwAdapterControl.
    CONSTANT(LEGACY_INIT_DATA_SIZE),
    FIELD(HW_INITIALIZATION_DATA, HwInitializationDataSize),
    FIELD(HW_INITIALIZATION_DATA, AdapterInterfaceType),
    FIELD(HW_INITIALIZATION_DATA, HwInitialize), FIELD(HW_INITIALIZATION_DATA, HwStartIo),
    FIELD(HW_INITIALIZATION_DATA, HwInterrupt), FIELD(HW_INITIALIZATION_DATA, HwFindAdapter),
    FIELD(HW_INITIALIZATION_DATA, HwResetBus), FIELD(HW_INITIALIZATION_DATA, HwDmaStarted),
    FIELD(HW_INITIALIZATION_DATA, HwAdapterState),
    FIELD(HW_INITIALIZATION_DATA, DeviceExtensionSize),
    FIELD(HW_INITIALIZATION_DATA, SpecificLuExtensionSize),
    FIELD(HW_INITIALIZATION_DATA, SrbExtensionSize),
    FIELD(HW_INITIALIZATION_DATA, NumberOfAccessRanges),
    FIELD(HW_INITIALIZATION_DATA, Reserved), FIELD(HW_INITIALIZATION_DATA, MapBuffers),
    FIELD(HW_INITIALIZATION_DATA, NeedPhysicalAddresses),
    FIELD(HW_INITIALIZATION_DATA, TaggedQueuing),
    FIELD(HW_INITIALIZATION_DATA, AutoRequestSense),
    FIELD(HW_INITIALIZATION_DATA, MultipleRequestPerLu),
    FIELD(HW_INITIALIZATION_DATA, ReceiveEvent), FIELD(HW_INITIALIZATION_DATA, VendorIdLength),
    FIELD(HW_INITIALIZATION_DATA, VendorId), FIELD(HW_INITIALIZATION_DATA, ReservedUshort),
    FIELD(HW_INITIALIZATION_DATA, DeviceIdLength), FIELD(HW_INITIALIZATION_DATA, DeviceId),

    // The driver's own records, as the kit's build and the host's build lay them out.
    RECORD(USB_COMMAND_BLOCK), FIELD(USB_COMMAND_BLOCK, Lun), FIELD(USB_COMMAND_BLOCK, CdbLength),
    FIELD(USB_COMMAND_BLOCK, Cdb), FIELD(USB_COMMAND_BLOCK, Reserved),
    FIELD(USB_COMMAND_BLOCK, Flags), FIELD(USB_COMMAND_BLOCK, DataBuffer),
    FIELD(USB_COMMAND_BLOCK, DataLength), FIELD(USB_COMMAND_BLOCK, Status),

    RECORD(ADAPTER_EXTENSION), FIELD(ADAPTER_EXTENSION, CurrentSrb),
    FIELD(ADAPTER_EXTENSION, CommandBusy), FIELD(ADAPTER_EXTENSION, Command),
    FIELD(ADAPTER_EXTENSION, UsbDeviceObject), FIELD(ADAPTER_EXTENSION, CommandEvent),
    FIELD(ADAPTER_EXTENSION, DeviceFailed), FIELD(ADAPTER_EXTENSION, BounceBuffer),
    FIELD(ADAPTER_EXTENSION, LunCount), FIELD(ADAPTER_EXTENSION, MediaState),

    RECORD(USB_WORK_CONTEXT), FIELD(USB_WORK_CONTEXT, Adapter),
    FIELD(USB_WORK_CONTEXT, WorkItem),

    // Request functions, statuses and flags.
    CONSTANT(SRB_FUNCTION_EXECUTE_SCSI), CONSTANT(SRB_FUNCTION_CLAIM_DEVICE),
    CONSTANT(SRB_FUNCTION_IO_CONTROL), CONSTANT(SRB_FUNCTION_RECEIVE_EVENT),
    CONSTANT(SRB_FUNCTION_RELEASE_QUEUE), CONSTANT(SRB_FUNCTION_ATTACH_DEVICE),
    CONSTANT(SRB_FUNCTION_RELEASE_DEVICE), CONSTANT(SRB_FUNCTION_SHUTDOWN),
    CONSTANT(SRB_FUNCTION_FLUSH), CONSTANT(SRB_FUNCTION_ABORT_COMMAND),
    CONSTANT(SRB_FUNCTION_RELEASE_RECOVERY), CONSTANT(SRB_FUNCTION_RESET_BUS),
    CONSTANT(SRB_FUNCTION_RESET_DEVICE), CONSTANT(SRB_FUNCTION_TERMINATE_IO),
    CONSTANT(SRB_FUNCTION_FLUSH_QUEUE), CONSTANT(SRB_FUNCTION_REMOVE_DEVICE),

    CONSTANT(SRB_STATUS_PENDING), CONSTANT(SRB_STATUS_SUCCESS), CONSTANT(SRB_STATUS_ABORTED),
    CONSTANT(SRB_STATUS_ABORT_FAILED), CONSTANT(SRB_STATUS_ERROR), CONSTANT(SRB_STATUS_BUSY),
    CONSTANT(SRB_STATUS_INVALID_REQUEST), CONSTANT(SRB_STATUS_INVALID_PATH_ID),
    CONSTANT(SRB_STATUS_NO_DEVICE), CONSTANT(SRB_STATUS_TIMEOUT),
    CONSTANT(SRB_STATUS_SELECTION_TIMEOUT), CONSTANT(SRB_STATUS_COMMAND_TIMEOUT),
    CONSTANT(SRB_STATUS_BUS_RESET), CONSTANT(SRB_STATUS_INVALID_LUN),
    CONSTANT(SRB_STATUS_INVALID_TARGET_ID), CONSTANT(SRB_STATUS_QUEUE_FROZEN),
    CONSTANT(SRB_STATUS_AUTOSENSE_VALID), CONSTANT(SRB_STATUS(0xC4)),

    CONSTANT(SRB_FLAGS_QUEUE_ACTION_ENABLE), CONSTANT(SRB_FLAGS_DISABLE_AUTOSENSE),
    CONSTANT(SRB_FLAGS_DATA_IN), CONSTANT(SRB_FLAGS_DATA_OUT),
    CONSTANT(SRB_FLAGS_NO_DATA_TRANSFER), CONSTANT(SRB_FLAGS_UNSPECIFIED_DIRECTION),
    CONSTANT(SRB_FLAGS_DISABLE_SYNCH_TRANSFER), CONSTANT(SRB_FLAGS_NO_QUEUE_FREEZE),

    // SCSI operation codes, status, sense keys and additional sense codes.
    CONSTANT(SCSIOP_TEST_UNIT_READY), CONSTANT(SCSIOP_REQUEST_SENSE), CONSTANT(SCSIOP_INQUIRY),
    CONSTANT(SCSIOP_MODE_SELECT), CONSTANT(SCSIOP_MODE_SENSE), CONSTANT(SCSIOP_START_STOP_UNIT),
    CONSTANT(SCSIOP_MEDIUM_REMOVAL), CONSTANT(SCSIOP_READ_CAPACITY), CONSTANT(SCSIOP_READ),
    CONSTANT(SCSIOP_WRITE), CONSTANT(SCSIOP_VERIFY), CONSTANT(SCSIOP_SYNCHRONIZE_CACHE),
    CONSTANT(SCSIOP_READ_TOC), CONSTANT(SCSIOP_MODE_SENSE10),

    CONSTANT(SCSISTAT_GOOD), CONSTANT(SCSISTAT_CHECK_CONDITION), CONSTANT(SCSISTAT_BUSY),

    CONSTANT(SCSI_SENSE_NO_SENSE), CONSTANT(SCSI_SENSE_RECOVERED_ERROR),
    CONSTANT(SCSI_SENSE_NOT_READY), CONSTANT(SCSI_SENSE_MEDIUM_ERROR),
    CONSTANT(SCSI_SENSE_HARDWARE_ERROR), CONSTANT(SCSI_SENSE_ILLEGAL_REQUEST),
    CONSTANT(SCSI_SENSE_UNIT_ATTENTION), CONSTANT(SCSI_SENSE_DATA_PROTECT),

    CONSTANT(SCSI_ADSENSE_NO_SENSE), CONSTANT(SCSI_ADSENSE_LUN_NOT_READY),
    CONSTANT(SCSI_ADSENSE_ILLEGAL_COMMAND), CONSTANT(SCSI_ADSENSE_ILLEGAL_BLOCK),
    CONSTANT(SCSI_ADSENSE_INVALID_CDB), CONSTANT(SCSI_ADSENSE_WRITE_PROTECT),
    CONSTANT(SCSI_ADSENSE_MEDIUM_CHANGED), CONSTANT(SCSI_ADSENSE_NO_MEDIA_IN_DEVICE),
    CONSTANT(SCSI_SENSEQ_BECOMING_READY),

    // Miniport control codes.
    CONSTANT(IOCTL_SCSI_MINIPORT_SMART_VERSION), CONSTANT(IOCTL_SCSI_MINIPORT_IDENTIFY),
    CONSTANT(IOCTL_SCSI_MINIPORT_READ_SMART_ATTRIBS),
    CONSTANT(IOCTL_SCSI_MINIPORT_READ_SMART_THRESHOLDS),
    CONSTANT(IOCTL_SCSI_MINIPORT_ENABLE_SMART), CONSTANT(IOCTL_SCSI_MINIPORT_DISABLE_SMART),
    CONSTANT(IOCTL_SCSI_MINIPORT_RETURN_STATUS),
    CONSTANT(IOCTL_SCSI_MINIPORT_ENABLE_DISABLE_AUTOSAVE),
    CONSTANT(IOCTL_SCSI_MINIPORT_SAVE_ATTRIBUTE_VALUES),
    CONSTANT(IOCTL_SCSI_MINIPORT_EXECUTE_OFFLINE_DIAGS),

    // Port driver notifications, results and configuration values.
    CONSTANT(RequestComplete), CONSTANT(NextRequest), CONSTANT(NextLuRequest),
    CONSTANT(ResetDetected), CONSTANT(CallDisableInterrupts), CONSTANT(CallEnableInterrupts),
    CONSTANT(RequestTimerCall),
    CONSTANT(SP_RETURN_NOT_FOUND), CONSTANT(SP_RETURN_FOUND), CONSTANT(SP_RETURN_ERROR),
    CONSTANT(SP_RETURN_BAD_CONFIG),
    CONSTANT(InterfaceTypeUndefined), CONSTANT(Internal), CONSTANT(Isa), CONSTANT(Eisa),
    CONSTANT(MicroChannel), CONSTANT(TurboChannel), CONSTANT(PCIBus),
    CONSTANT(LevelSensitive), CONSTANT(Latched), CONSTANT(Width8Bits), CONSTANT(Width16Bits),
    CONSTANT(Width32Bits), CONSTANT(Compatible), CONSTANT(TypeA), CONSTANT(TypeB),
    CONSTANT(TypeC),

    // Kernel values.
    CONSTANT(STATUS_SUCCESS), CONSTANT(STATUS_TIMEOUT), CONSTANT(STATUS_PENDING),
    CONSTANT(STATUS_UNSUCCESSFUL),
    CONSTANT(STATUS_NOT_IMPLEMENTED), CONSTANT(STATUS_INVALID_PARAMETER),
    CONSTANT(STATUS_NO_SUCH_DEVICE), CONSTANT(STATUS_INVALID_DEVICE_REQUEST),
    CONSTANT(STATUS_OBJECT_NAME_NOT_FOUND), CONSTANT(STATUS_INSUFFICIENT_RESOURCES),
    CONSTANT(STATUS_DEVICE_NOT_CONNECTED), CONSTANT(STATUS_ACCESS_DENIED),
    CONSTANT(STATUS_DEVICE_DOES_NOT_EXIST),
    CONSTANT(PASSIVE_LEVEL), CONSTANT(APC_LEVEL), CONSTANT(DISPATCH_LEVEL),
    CONSTANT(KernelMode), CONSTANT(UserMode), CONSTANT(NonPagedPool), CONSTANT(PagedPool),
    CONSTANT(NotificationEvent), CONSTANT(SynchronizationEvent), CONSTANT(Executive),
    CONSTANT(Suspended), CONSTANT(CriticalWorkQueue), CONSTANT(DelayedWorkQueue),
    CONSTANT(IRP_MJ_CREATE), CONSTANT(IRP_MJ_CLOSE), CONSTANT(IRP_MJ_DEVICE_CONTROL),
    CONSTANT(IRP_MJ_INTERNAL_DEVICE_CONTROL), CONSTANT(IRP_MJ_SCSI),
    CONSTANT(IRP_MJ_MAXIMUM_FUNCTION), CONSTANT(SL_PENDING_RETURNED), CONSTANT(IO_NO_INCREMENT),
    CONSTANT(IO_TYPE_DEVICE), CONSTANT(IO_TYPE_DRIVER), CONSTANT(IO_TYPE_FILE),
    CONSTANT(IO_TYPE_IRP), CONSTANT(DEVICE_INTERFACE_INCLUDE_NONACTIVE),
    CONSTANT(FILE_DEVICE_UNKNOWN), CONSTANT(FILE_DEVICE_SCSI), CONSTANT(FILE_DEVICE_MASS_STORAGE),
    CONSTANT(METHOD_BUFFERED), CONSTANT(FILE_ANY_ACCESS), CONSTANT(FILE_ALL_ACCESS),
    CONSTANT(CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x123, 3, 3)), CONSTANT(TRUE), CONSTANT(FALSE),

    // The companion's request codes, built with each world's CTL_CODE.
    CONSTANT(IOCTL_BULK_PROBE), CONSTANT(IOCTL_BULK_GET_LUN_COUNT),
    CONSTANT(IOCTL_BULK_SEND_COMMAND),
};

// Derived from the table, so adding or removing an entry needs no second edit: the array in
// ProbeImage, the count in the header and the copy loop all follow it.
constexpr uint32_t kEntryCount = sizeof(kEntries) / sizeof(kEntries[0]);

// The complete output as one object, header first. The entries are held by value and not through a
// pointer, so the table's contents lie in the same run of bytes as the header that describes them.
struct ProbeImage {
    layout::ProbeHeader header;
    // Sized exactly to the table, which leaves no unused entries at the end for a reader to tell
    // apart from real ones.
    ProbeEntry entries[kEntryCount];
};

// Assembles header and table into one value. Each step must stay valid in a constant expression:
// then bulkscsi_layout_probe is initialised at compile time and its finished bytes stand in the
// object file. A step that works only at run time would leave the filling to start-up code, and
// whoever takes the section out of the file without running it would not find the data.
constexpr ProbeImage BuildImage()
{
    // Initialising everything first gives a definite value to whatever the lines below do not set,
    // which constant evaluation needs in order to return the image.
    ProbeImage image{};
    // sizeof counts bytes and serves here as an element count, which is right as long as the
    // magic's elements are one byte each. If the constant grew longer than the header's array, the
    // write past its end would be rejected during constant evaluation.
    for (size_t i = 0; i < sizeof(layout::kProbeMagic); ++i) {
        image.header.magic[i] = layout::kProbeMagic[i];
    }
    // The distance between neighbouring entries, since array elements follow one another without a
    // gap: entry i starts i * entrySize bytes after entry 0. Recording it lets a reader compare
    // its own idea of an entry with the one the compiler used.
    image.header.entrySize = sizeof(ProbeEntry);
    // Together with entrySize this gives the length of the table, count * entrySize bytes.
    image.header.count = kEntryCount;
    // Copied element by element, as built-in arrays have no assignment; the order of kEntries is
    // kept, so an index means the same entry in the table and in the image.
    for (uint32_t i = 0; i < kEntryCount; ++i) {
        image.entries[i] = kEntries[i];
    }
    return image;
}

}  // namespace

// Constant data only, in a section of its own, so the kit's object file yields it byte for byte.
extern "C" __attribute__((section(LAYOUT_PROBE_SECTION), used)) const ProbeImage
    bulkscsi_layout_probe = BuildImage();

// Gives the running program the image that its own compiler produced, as an address and a length.
// The object has static storage duration, so the address stays good for the whole run and nobody
// has to free it. The data is const and must not be written through this view.
layout::ProbeBytes layout::CompiledProbeImage()
{
    // Looking at an object through unsigned char is allowed by the aliasing rules, so the image
    // can be read as plain bytes. The length is that of the whole object: the header, all entries
    // and any padding between them.
    return {reinterpret_cast<const unsigned char *>(&bulkscsi_layout_probe),
            sizeof(bulkscsi_layout_probe)};
}
