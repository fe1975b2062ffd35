/*
 * Writes one stamped line for each event it is told of. The public methods word their event and
 * pass it to Line, which adds the stamp and writes under the mutex, so that lines from several
 * threads do not run into each other. The stream and the port driver are held by reference and
 * must outlive the Trace.
 */
#include "world/trace.h"

#include <cstdio>

#include "scsitext/operation_name.h"
#include "platform/scsiport/srb_text.h"

namespace sim {
namespace {

std::string Milliseconds(std::uint64_t microseconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f ms", static_cast<double>(microseconds) / 1000.0);
    return text;
}

std::string Where(const classdriver::SrbRecord &record)
{
    UCHAR opcode = record.cdb.OperationCode();
    // Only these two opcodes get a block span; for others the empty string adds nothing to the
    // line.
    if (opcode != SCSIOP_READ && opcode != SCSIOP_WRITE) {
        return "";
    }
    auto span = classdriver::BlockSpanOf(record.cdb);
    return " block " + std::to_string(span.logicalBlock) + "+" + std::to_string(span.blocks);
}

}  // namespace

std::string FormatSrb(const classdriver::SrbRecord &record)
{
    std::string text = "LUN " + std::to_string(record.lun) + " " +
                       standin::RequestName(record.function, record.cdb.OperationCode()) +
                       Where(record) + ", " +
                       std::to_string(record.dataLength) + " bytes: " +
                       standin::SrbStatusName(record.srbStatus) + ", " +
                       classdriver::ScsiStatusName(record.scsiStatus);
    if (record.sense) {
        text += ", " + classdriver::DescribeSense(*record.sense);
    }
    // Both times are in microseconds: 12004 - 10000 = 2004 prints as "2.004 ms".
    text += ", " + Milliseconds(record.completedAt - record.startedAt);
    if (record.retry != 0) {
        text += " (retry " + std::to_string(record.retry) + ")";
    }
    return text;
}

void Trace::Srb(const classdriver::SrbRecord &record)
{
    // Stamped with the record's own completion time; the other methods read the port's clock when
    // called.
    Line(record.completedAt, "SRB", FormatSrb(record));
}

void Trace::Request(const device::RequestTrace &request)
{
    Line(port_.Now(), "USB", device::FormatTrace(request));
}

void Trace::Transfer(const std::string &text) { Line(port_.Now(), "URB", text); }

void Trace::Reset(const standin::LateRequest &late)
{
    Line(port_.Now(), "RESET",
         "bus " + std::to_string(late.pathId) + ": LUN " + std::to_string(late.lun) + " " +
             scsitext::OperationName(late.operationCode) + " held past its " +
             std::to_string(late.timeoutSeconds) + " s time-out");
}

void Trace::Routine(const char *routine) { Line(port_.Now(), "PORT", routine); }

void Trace::Line(std::uint64_t at, const std::string &kind, const std::string &text)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%12.3f ms] ", static_cast<double>(at) / 1000.0);
    // The lock covers only the write. The time was read before it, so lines from two threads may
    // stand slightly out of stamp order.
    std::lock_guard<std::mutex> lock(mutex_);
    out_ << stamp << kind << ' ' << text << '\n';
}

}  // namespace sim
