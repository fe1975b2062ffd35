// The one table of the verifier's rule texts, in the order of the enumeration.
#include "platform/runtime/verifier_rules.h"

#include <array>
#include <ostream>
#include <utility>

namespace standin {
namespace {

// Each entry carries its Rule beside the text although RuleText looks up by index alone: the Rule
// is there for InEnumerationOrder to compare. The array takes its length and element type from the
// entries, and std::pair turns each literal into a const char pointer, so texts of different
// lengths still share one element type. A new rule needs its entry at the same position as in the
// enumeration: PoolFreedTwice has value 0 and so sits at index 0.
constexpr std::array kRules{
    std::pair{Rule::PoolFreedTwice, "pool freed twice"},
    std::pair{Rule::PoolFreeOfForeignMemory, "pool free of memory that pool never gave out"},
    std::pair{Rule::PoolLeaked, "pool leaked at teardown"},
    std::pair{Rule::WaitAtRaisedIrql, "wait at raised IRQL (inside a port driver callback)"},
    std::pair{Rule::WaitOnNonEvent, "wait on an object that is not an initialised event"},
    std::pair{Rule::DereferenceAtZero, "dereference of an object at zero references"},
    std::pair{Rule::DereferenceOfUnknownObject,
              "dereference of an object the object manager does not know"},
    std::pair{Rule::ReferenceLeaked, "reference leaked at teardown"},
    std::pair{Rule::DeletionOfUnknownDevice, "deletion of a device that does not exist"},
    std::pair{Rule::DeviceDeletedWhileStacked,
              "deletion of a device still in a device stack (IoDetachDevice first)"},
    std::pair{Rule::AttachOfUnknownDevice, "attachment of a device that does not exist"},
    std::pair{Rule::DetachWithNothingAttached, "detachment from a device that has nothing attached"},
    std::pair{Rule::DeviceInitialisingAfterAddDevice,
              "device still initialising after AddDevice (DO_DEVICE_INITIALIZING set)"},
    std::pair{Rule::IrpSentNotOutstanding,
              "IRP sent that is not outstanding (never built, or completed)"},
    std::pair{Rule::IrpSentPastLastStackLocation, "IRP sent past its last stack location"},
    std::pair{Rule::IrpSentToUnknownDevice, "IRP sent to a device that does not exist"},
    std::pair{Rule::CallIntoUnloadedDriver,
              "IRP sent to a device whose driver is unloaded (a call into freed code)"},
    std::pair{Rule::PendingWithoutMark,
              "dispatch routine returned STATUS_PENDING without IoMarkIrpPending"},
    std::pair{Rule::IrpCompletedTwice, "IRP completed twice"},
    std::pair{Rule::IrpCompletedNeverBuilt, "completion of an IRP that was never built"},
    std::pair{Rule::IrpCompletedWithPending, "IRP completed with STATUS_PENDING"},
    std::pair{Rule::IrpNeverCompleted, "IRP never completed at teardown"},
    std::pair{Rule::WorkItemQueuedTwice, "work item queued twice while still queued"},
    std::pair{Rule::WorkItemNeverRun, "work item never run at teardown"},
    std::pair{Rule::WorkItemNeverFinished, "work item still waiting at teardown"},
    std::pair{Rule::IoWorkItemOfUnknownDevice, "I/O work item for a device that does not exist"},
    std::pair{Rule::IoWorkItemFreeOfUnknown,
              "I/O work item freed that was never allocated (or freed already)"},
    std::pair{Rule::IoWorkItemFreedWhileQueued, "I/O work item freed while still queued"},
    std::pair{Rule::LoadDriverAtRaisedIrql, "driver load asked for above PASSIVE_LEVEL"},
    std::pair{Rule::TimerResolutionAtRaisedIrql, "timer resolution set above PASSIVE_LEVEL"},
    std::pair{Rule::InitializeWithoutPortDriver, "ScsiPortInitialize without a port driver"},
    std::pair{Rule::RoutineEnteredWhileAnotherRuns,
              "miniport routine entered while another one runs"},
    std::pair{Rule::NotificationOutsideRoutine,
              "port driver notification outside a miniport routine"},
    std::pair{Rule::NotificationForUnknownExtension,
              "ScsiPortNotification for an unknown device extension"},
    std::pair{Rule::SrbCompletedTwice, "SRB completed twice"},
    std::pair{Rule::SrbCompletedNotGiven, "SRB completed that the miniport was not given"},
    std::pair{Rule::SrbTouchedAfterCompletion,
              "SRB touched by the miniport after RequestComplete"},
    std::pair{Rule::NextRequestTwice, "NextRequest given twice for one request"},
    std::pair{Rule::SrbNeverCompleted,
              "SRB handed to the miniport and never completed by the end of the run"},
    std::pair{Rule::CommandDataOutsideSystemMemory, "command data buffer outside system memory"},
    std::pair{Rule::UrbShorterThanRecord, "URB shorter than the record of its function"},
    std::pair{Rule::UrbUnknownPipe,
              "URB names a pipe handle the selected configuration does not have"},
    std::pair{Rule::TransferBufferTooShort,
              "transfer buffer shorter than the transfer (or outside system memory)"},
    std::pair{Rule::TransferOverPipeMaximum, "transfer longer than its pipe's maximum transfer size"},
    std::pair{Rule::TransferOnHaltedPipe, "transfer on a halted pipe (reset the pipe first)"},
    std::pair{Rule::SelectConfigurationTooShort,
              "select-configuration URB shorter than its interface information"},
    std::pair{Rule::InterfaceInformationTooShort,
              "interface information too short for the interface's pipes"},
    std::pair{Rule::UrbResubmitted, "URB submitted again while still pending"},
    std::pair{Rule::IrpResubmittedToBus, "IRP submitted to the USB bus again while still pending"},
};

// Each rule's text sits at the rule's own index, up to the last rule.
constexpr bool InEnumerationOrder()
{
    // Comparing each entry's value with its index catches a swapped, repeated or skipped rule
    // anywhere before the end. Were the PoolLeaked entry dropped, WaitAtRaisedIrql, whose value is
    // 3, would slide to index 2 and the check would return false there.
    for (std::size_t i = 0; i < kRules.size(); ++i) {
        if (static_cast<std::size_t>(kRules[i].first) != i) {
            return false;
        }
    }
    // The loop sees only entries that exist, so a table cut short at the end would pass it; this
    // comparison catches that case. It relies on kLastRule naming the enumeration's final value,
    // which is why a rule appended there needs both a new entry here and a new kLastRule.
    return kRules.back().first == kLastRule;
}
// Evaluated while compiling, so a table out of step with the enumeration stops the build instead
// of putting the wrong text on a finding.
static_assert(InEnumerationOrder(), "list every Rule in kRules once, in the enumeration's order");

}  // namespace

// The order checked above lets the enumeration's value serve directly as the index, with no
// search. A value outside the table, which only a cast could produce while the table is complete,
// makes at() throw std::out_of_range instead of reading past the end. The view points into a
// string literal, so it stays valid for the whole run and callers may keep it.
std::string_view RuleText(Rule rule) { return kRules.at(static_cast<std::size_t>(rule)).second; }

// A scoped enumeration has no implicit conversion to a number, so streaming a Rule needs this
// overload; it prints the text, not the value.
std::ostream &operator<<(std::ostream &out, Rule rule) { return out << RuleText(rule); }

}  // namespace standin
