// Volume and mute requests of the filter's feature-unit nodes. They come with
// the topology node properties; until then a node request is refused.
#include "adaptercommon.h"

#include "trace.h"

STDMETHODIMP_(NTSTATUS) CAdapterCommon::HandleNodeProperty(PPCPROPERTY_REQUEST PropertyRequest) {
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_WAVERT, "Node property %p: not built", PropertyRequest);
    return STATUS_NOT_IMPLEMENTED;
}
