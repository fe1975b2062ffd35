#include "platform/runtime/timer_slack.h"

#include <sys/prctl.h>

namespace standin {

void UseFineTimerSlack() { prctl(PR_SET_TIMERSLACK, 1UL); }

}  // namespace standin
