// Completing a request: the status goes into the SRB, the SRB goes back to the port driver,
// the adapter lets go of it and asks for the next. Handing the SRB back before clearing
// CurrentSrb and asking for the next request last is safe because the port driver sends the
// next request only after the routine that asked has returned.
#include "adapter/miniport/miniport.h"

VOID AtapiCompleteRequest(PADAPTER_EXTENSION Adapter, PSCSI_REQUEST_BLOCK Srb, ULONG Status)
{
    Srb->SrbStatus = (UCHAR)Status;
    ScsiPortNotification(RequestComplete, Adapter, Srb);
    Adapter->CurrentSrb = NULL;
    ScsiPortNotification(NextRequest, Adapter, NULL);
}
