/*
 * Turns a list of scripted faults into actions on the world. ArmFaults applies a fault due at time
 * zero at once and hands each later one to the world's schedule. Both ways end in Arm, which picks
 * the target by the fault's kind.
 */
#include "world/fault_arming.h"

namespace sim {
namespace {

// Only the bus-side faults (hang, unplug) reach a real device; the others need the emulated
// one, which the options ask for.
void Arm(World &world, const ScriptedFault &fault)
{
    if (fault.kind == FaultKind::Hang) {
        world.Gate().Hold();
        return;
    }
    if (fault.kind == FaultKind::Unplug) {
        world.Stick().Unplug();
        return;
    }
    // Hang and Unplug have returned by now, so the emulated device is dereferenced only for the
    // kinds that need it, and it must exist for them.
    device::UsbMassStorage &device = *world.Emulated();
    device::BulkOnlyDevice &transport = device.Transport();
    switch (fault.kind) {
    case FaultKind::Eject: device.Unit(fault.lun).Eject(); break;
    case FaultKind::Load: device.Unit(fault.lun).Load(device.Now()); break;
    case FaultKind::WriteProtect: device.Unit(fault.lun).SetWriteProtected(true); break;
    case FaultKind::BadBlocks: device.Unit(fault.lun).AddBadRange(fault.blocks); break;
    case FaultKind::Corrupt: world.Corruption(fault.lun).Corrupt(fault.blocks); break;
    case FaultKind::Stall: transport.Inject(device::TransportFault::Stall); break;
    case FaultKind::TransferError: transport.Inject(device::TransportFault::TransferError); break;
    case FaultKind::BadCswSignature: transport.Inject(device::TransportFault::BadCswSignature); break;
    case FaultKind::WrongCswTag: transport.Inject(device::TransportFault::WrongCswTag); break;
    case FaultKind::PhaseError: transport.Inject(device::TransportFault::PhaseError); break;
    case FaultKind::NoAnswer: transport.Inject(device::TransportFault::NoAnswer); break;
    case FaultKind::Hang:
    case FaultKind::Unplug: break;  // armed above
    }
}

}  // namespace

void ArmFaults(World &world, const std::vector<ScriptedFault> &faults)
{
    for (const ScriptedFault &fault : faults) {
        if (fault.at.count() == 0) {
            Arm(world, fault);
        } else {
            // The fault is copied because the caller's list may be gone when the callback runs;
            // the world is captured by reference and must still exist then.
            world.At(fault.at, [&world, fault] { Arm(world, fault); });
        }
    }
}

}  // namespace sim
