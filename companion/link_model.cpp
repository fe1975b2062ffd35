#include "companion/link_model.h"

namespace companion {
namespace {

using std::chrono::microseconds;

struct LinkTiming {
    Duration overhead;
    std::uint64_t bytesPerSecond;
};

// Payload rates are what bulk transfers reach once framing, handshakes and the host
// controller's scheduling are paid; the overhead is the command and status wrappers' two
// extra transactions and the device's turnaround, a few hundred microseconds.
LinkTiming TimingOf(LinkSpeed speed)
{
    switch (speed) {
    case LinkSpeed::FullSpeed:
        return {microseconds(500), 1'200'000};
    case LinkSpeed::HighSpeed:
        return {microseconds(200), 53'000'000};
    case LinkSpeed::None:
        break;
    }
    return {Duration::zero(), 0};
}

}  // namespace

LinkModel::LinkModel(LinkSpeed speed)
    : overhead_(TimingOf(speed).overhead), bytesPerSecond_(TimingOf(speed).bytesPerSecond)
{
}

Duration LinkModel::CommandTime(std::uint64_t payloadBytes) const
{
    if (bytesPerSecond_ == 0) {
        return overhead_;
    }
    constexpr std::uint64_t kNanosecondsPerSecond = 1'000'000'000;
    // Rounded up, so that any payload costs time.
    std::uint64_t payload =
        (payloadBytes * kNanosecondsPerSecond + bytesPerSecond_ - 1) / bytesPerSecond_;
    return overhead_ + Duration(static_cast<Duration::rep>(payload));
}

}  // namespace companion
