// The driver's parameter string: what the service's DriverParameter value says, handed to the
// find routine as its argument string. Settings are Name=Value, separated by semicolons, commas
// or blanks, names in any case; a name the driver does not know is passed over, and of a name
// given twice the last counts.
//
// TimerResolution=0 leaves the system's clock tick as it is; any other value, or none, asks for
// a 1 ms tick once the adapter is found. The completion poll runs on the port driver's timer,
// which fires only on a clock tick: at the normal 15 ms tick every command takes a whole tick.
#include "adapter/miniport/miniport.h"

static const CHAR TimerResolutionName[] = "TimerResolution=";
#define TIMER_RESOLUTION_NAME_LENGTH (sizeof(TimerResolutionName) - 1)

static BOOLEAN IsSeparator(CHAR Character)
{
    return Character == ';' || Character == ',' || Character == ' ' || Character == '\t';
}

static BOOLEAN IsEnd(CHAR Character)
{
    return Character == '\0' || IsSeparator(Character);
}

// The setting that starts here, when it is TimerResolution: wanted unless its value is 0.
static VOID ReadSetting(const CHAR *Setting, PBOOLEAN FineTimer)
{
    if (AtapiStringCmp(Setting, TimerResolutionName, TIMER_RESOLUTION_NAME_LENGTH) != 0) {
        return;
    }
    const CHAR *value = Setting + TIMER_RESOLUTION_NAME_LENGTH;
    *FineTimer = !(value[0] == '0' && IsEnd(value[1]));
}

BOOLEAN AtapiFineTimerWanted(const CHAR *ArgumentString)
{
    BOOLEAN wanted = TRUE;
    if (ArgumentString == NULL) {
        return wanted;
    }
    const CHAR *next = ArgumentString;
    while (*next != '\0') {
        if (IsSeparator(*next)) {
            ++next;
            continue;
        }
        ReadSetting(next, &wanted);
        while (!IsEnd(*next)) {
            ++next;
        }
    }
    return wanted;
}
