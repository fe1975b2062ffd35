/*
 * Keeps a single bar line on standard error, redrawn in place by a carriage return and wiped by
 * Finish, which the destructor also runs. A disabled bar never sets drawn_, so Finish writes
 * nothing for it.
 */
#include "simulator/progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr auto kQuietStart = std::chrono::seconds(1);
constexpr auto kRedraw = std::chrono::milliseconds(100);
constexpr int kWidth = 40;

}  // namespace

ProgressBar::ProgressBar(bool wanted) : enabled_(wanted && ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() { Finish(); }

void ProgressBar::Update(double fraction, const std::string &phase)
{
    auto now = Clock::now();
    if (!enabled_ || now - start_ < kQuietStart || now - lastDrawn_ < kRedraw) {
        return;
    }
    lastDrawn_ = now;
    fraction = std::clamp(fraction, 0.0, 1.0);
    int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(stderr, "\r[%s] %3d%%  %-16s", bar.c_str(), static_cast<int>(fraction * 100),
                 phase.c_str());
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressBar::Finish()
{
    if (drawn_) {
        // A drawn line takes 65 columns while the phase name fits in 16, so 66 blanks cover it.
        std::fprintf(stderr, "\r%*s\r", kWidth + 26, "");
        std::fflush(stderr);
        drawn_ = false;
    }
}

}  // namespace sim
