// Every rule of the driver's contract with the platform that the stand-in checks, one named
// value each. Findings carry the rule; tests match on it; the text is for people reading a
// report. docs/verifier.md says what breaks each one.
// Runs on: no thread of its own; plain values, named on any thread at any IRQL.
#pragma once

#include <iosfwd>
#include <string_view>

namespace standin {

enum class Rule {
    // Pool
    PoolFreedTwice,
    PoolFreeOfForeignMemory,
    PoolLeaked,
    // Waits and events
    WaitAtRaisedIrql,
    WaitOnNonEvent,
    // Object references
    DereferenceAtZero,
    DereferenceOfUnknownObject,
    ReferenceLeaked,
    // Devices and their stacks
    DeletionOfUnknownDevice,
    DeviceDeletedWhileStacked,
    AttachOfUnknownDevice,
    DetachWithNothingAttached,
    DeviceInitialisingAfterAddDevice,
    // I/O requests
    IrpSentNotOutstanding,
    IrpSentPastLastStackLocation,
    IrpSentToUnknownDevice,
    CallIntoUnloadedDriver,
    PendingWithoutMark,
    IrpCompletedTwice,
    IrpCompletedNeverBuilt,
    IrpCompletedWithPending,
    IrpNeverCompleted,
    // Work items
    WorkItemQueuedTwice,
    WorkItemNeverRun,
    WorkItemNeverFinished,
    IoWorkItemOfUnknownDevice,
    IoWorkItemFreeOfUnknown,
    IoWorkItemFreedWhileQueued,
    // Driver services
    LoadDriverAtRaisedIrql,
    // The clock
    TimerResolutionAtRaisedIrql,
    // The port driver and its miniport
    InitializeWithoutPortDriver,
    RoutineEnteredWhileAnotherRuns,
    NotificationOutsideRoutine,
    NotificationForUnknownExtension,
    SrbCompletedTwice,
    SrbCompletedNotGiven,
    SrbTouchedAfterCompletion,
    NextRequestTwice,
    SrbNeverCompleted,
    // The companion's side of the command record
    CommandDataOutsideSystemMemory,
    // USB request blocks
    UrbShorterThanRecord,
    UrbUnknownPipe,
    TransferBufferTooShort,
    TransferOverPipeMaximum,
    TransferOnHaltedPipe,
    SelectConfigurationTooShort,
    InterfaceInformationTooShort,
    UrbResubmitted,
    IrpResubmittedToBus,
};
// Moves with a rule added at the end: the text table is checked against it at compile time.
inline constexpr Rule kLastRule = Rule::IrpResubmittedToBus;

// "SRB completed twice": what the rule forbids, as a finding names it.
std::string_view RuleText(Rule rule);
std::ostream &operator<<(std::ostream &out, Rule rule);

}  // namespace standin
