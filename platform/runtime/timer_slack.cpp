#include "platform/runtime/timer_slack.h"

#include <sys/prctl.h>

namespace standin {

// Once per thread: a short wait's submitter asks each time it starts one.
void UseFineTimerSlack()
{
    thread_local bool fine = false;
    if (!fine) {
        prctl(PR_SET_TIMERSLACK, 1UL);
        fine = true;
    }
}

}  // namespace standin
