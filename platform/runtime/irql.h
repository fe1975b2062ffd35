// The interrupt request level of each host thread. The port driver model raises it while a
// miniport callback runs, as the real port driver does; the kernel model checks it where the
// platform forbids raised levels (waiting).
// Runs on: any thread or fiber; each has a level of its own.
#pragma once

#include "standin/kernel.h"

namespace standin {

KIRQL CurrentIrql();

class ScopedIrql {
public:
    explicit ScopedIrql(KIRQL level);
    ~ScopedIrql();
    ScopedIrql(const ScopedIrql &) = delete;
    ScopedIrql &operator=(const ScopedIrql &) = delete;

private:
    KIRQL previous_;
};

}  // namespace standin
