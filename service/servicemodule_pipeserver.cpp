// The sample-rate pipe server: one pipe instance, served one client at a time
// by the worker thread, each request checked before use and each wait bounded.
#include "servicemodule.h"

#include <sddl.h>

#include "samplerateioctl.h"
#include "servicetrace.h"

namespace {

constexpr DWORD kPipeBufferBytes = 4096;
constexpr DWORD kPipeDefaultTimeoutMs = 1000;
constexpr DWORD_PTR kConnectParameter = 1;

// A request is used only when it is whole and its instance ID ends within its field.
bool RequestIsWellFormed(_In_ const ServicePipeRequest& request, _In_ DWORD bytes) {
    return bytes == sizeof(ServicePipeRequest) &&
           wcsnlen(request.instanceId, SERVICE_PIPE_INSTANCE_ID_CHARS) < SERVICE_PIPE_INSTANCE_ID_CHARS;
}

}  // namespace

BOOL CServiceModule::CreatePipe() {
    // An explicit DACL instead of a NULL one, no remote clients, and the
    // first instance only: nobody else can have made the name before us.
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(QTR5_SERVICE_PIPE_SDDL, SDDL_REVISION_1, &descriptor,
                                                              NULL))
        return FALSE;
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor, TRUE};
    m_hPipe = CreateNamedPipeW(QTR5_SERVICE_PIPE_NAME,
                               PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                               kPipeBufferBytes, kPipeBufferBytes, kPipeDefaultTimeoutMs, &attributes);
    DWORD error = GetLastError();
    LocalFree(descriptor);
    if (m_hPipe == INVALID_HANDLE_VALUE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "CreateNamedPipe: %lu", error);
        return FALSE;
    }
    return TRUE;
}

HRESULT CServiceModule::StartPipeServer() {
    if (!CreatePipe()) return E_FAIL;
    m_hConnectEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (m_hConnectEvent == NULL) {
        ::CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
        return E_FAIL;
    }
    ZeroMemory(&m_connectOverlapped, sizeof m_connectOverlapped);
    m_connectOverlapped.hEvent = m_hConnectEvent;
    HRESULT hr = m_workerThread.Initialize();
    if (FAILED(hr)) {
        ::CloseHandle(m_hConnectEvent);
        m_hConnectEvent = NULL;
        ::CloseHandle(m_hPipe);
        m_hPipe = INVALID_HANDLE_VALUE;
        return hr;
    }
    hr = m_workerThread.AddHandle(m_hConnectEvent, this, kConnectParameter);
    if (SUCCEEDED(hr) && !ArmConnect()) hr = E_FAIL;
    if (FAILED(hr)) {
        m_workerThread.RemoveHandle(m_hConnectEvent);
        m_hConnectEvent = NULL;
        m_workerThread.Shutdown(WORKER_SHUTDOWN_TIMEOUT_MS);
        return hr;
    }
    return S_OK;
}

void CServiceModule::StopPipeServer() {
    if (m_hConnectEvent) {
        // Returns once the worker has finished the transaction it serves.
        m_workerThread.RemoveHandle(m_hConnectEvent);
        m_hConnectEvent = NULL;
    }
    if (m_hPipe != INVALID_HANDLE_VALUE) ::CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
    m_workerThread.Shutdown(WORKER_SHUTDOWN_TIMEOUT_MS);
}

BOOL CServiceModule::ArmConnect() {
    HANDLE event = m_hConnectEvent;
    // A client that came and went before the connect leaves the instance
    // closing: it is disconnected and the connect made again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ZeroMemory(&m_connectOverlapped, sizeof m_connectOverlapped);
        m_connectOverlapped.hEvent = event;
        m_bClientConnected = FALSE;
        if (ConnectNamedPipe(m_hPipe, &m_connectOverlapped)) return TRUE;
        DWORD error = GetLastError();
        if (error == ERROR_IO_PENDING) return TRUE;
        if (error == ERROR_PIPE_CONNECTED) {
            // The system does not signal the event for a client that is already there.
            m_bClientConnected = TRUE;
            SetEvent(event);
            return TRUE;
        }
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "ConnectNamedPipe: %lu", error);
        if (error != ERROR_NO_DATA) return FALSE;
        DisconnectNamedPipe(m_hPipe);
    }
    return FALSE;
}

// A server that could not arm its connect would be deaf while it reports
// running: the pipe is made again, and when even that fails the service stops.
void CServiceModule::RearmOrRecover() {
    if (ArmConnect()) return;
    ::CloseHandle(m_hPipe);
    m_hPipe = INVALID_HANDLE_VALUE;
    if (CreatePipe() && ArmConnect()) return;
    TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "the pipe cannot listen again: stopping");
    m_hrPipeFailure = E_FAIL;
    PostThreadMessageW(m_dwThreadID, WM_QUIT, 0, 0);
}

HRESULT CServiceModule::Execute(_In_ DWORD_PTR dwParam, _In_ HANDLE /*hObject*/) {
    return dwParam == kConnectParameter ? ServePipeClient() : E_FAIL;
}

HRESULT CServiceModule::CloseHandle(_In_ HANDLE hHandle) {
    ::CloseHandle(hHandle);
    return S_OK;
}

// Waits for a pipe read or write with the bound; a request still pending is
// cancelled, and its end waited for, so the OVERLAPPED is free again.
BOOL CServiceModule::WaitForPipeIo(_In_ OVERLAPPED* overlapped, _In_ BOOL started, _Out_ DWORD* bytes) {
    *bytes = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING) return FALSE;
    if (started) return GetOverlappedResult(m_hPipe, overlapped, bytes, TRUE);
    if (WaitForSingleObject(overlapped->hEvent, SERVICE_PIPE_IO_TIMEOUT_MS) == WAIT_TIMEOUT) {
        CancelIoEx(m_hPipe, overlapped);
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "client stalled: cancelled");
    }
    return GetOverlappedResult(m_hPipe, overlapped, bytes, TRUE);
}

HRESULT CServiceModule::ServePipeClient() {
    DWORD bytes = 0;
    if (!m_bClientConnected && !GetOverlappedResult(m_hPipe, &m_connectOverlapped, &bytes, TRUE)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "connect failed: %lu", GetLastError());
    } else {
        ServeConnectedClient();
    }
    DisconnectNamedPipe(m_hPipe);
    RearmOrRecover();
    return S_OK;
}

void CServiceModule::ServeConnectedClient() {
    OVERLAPPED overlapped;
    ZeroMemory(&overlapped, sizeof overlapped);
    overlapped.hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (overlapped.hEvent == NULL) return;
    ReadRequest(&overlapped);
    ::CloseHandle(overlapped.hEvent);
}

void CServiceModule::ReadRequest(_In_ OVERLAPPED* overlapped) {
    ServicePipeRequest request;
    ZeroMemory(&request, sizeof request);
    DWORD bytes = 0;
    BOOL started = ReadFile(m_hPipe, &request, sizeof request, NULL, overlapped);
    if (!WaitForPipeIo(overlapped, started, &bytes)) {
        // A longer message included: no reply, and the next client is served.
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "read failed: %lu", GetLastError());
        return;
    }
    ServicePipeReply reply = {SERVICE_PIPE_STATUS_FAILED, 0};
    if (!RequestIsWellFormed(request, bytes) || request.command != SERVICE_PIPE_COMMAND_SET_SAMPLE_RATE) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "bad request of %lu bytes", bytes);
        LogEvent(TEXT("Bad service request"));
    } else {
        HandleRequest(request, &reply);
    }
    started = WriteFile(m_hPipe, &reply, sizeof reply, NULL, overlapped);
    if (!WaitForPipeIo(overlapped, started, &bytes)) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_PIPE, "reply failed: %lu", GetLastError());
        return;
    }
    AwaitClientEnd(overlapped);
}

// A disconnect throws away what the client has not read yet, so the reply is
// left to the client until it closes its end (its read, then its close),
// within the same bound as every other wait on a client.
void CServiceModule::AwaitClientEnd(_In_ OVERLAPPED* overlapped) {
    BYTE extra;
    DWORD bytes = 0;
    BOOL started = ReadFile(m_hPipe, &extra, sizeof extra, NULL, overlapped);
    if (WaitForPipeIo(overlapped, started, &bytes) || GetLastError() != ERROR_BROKEN_PIPE)
        TraceEvents(TRACE_LEVEL_VERBOSE, TRACE_FLAG_PIPE, "client kept the pipe after its reply: %lu", GetLastError());
}

void CServiceModule::HandleRequest(_In_ const ServicePipeRequest& request, _Out_ ServicePipeReply* reply) {
    reply->status = SERVICE_PIPE_STATUS_FAILED;
    reply->reserved = 0;
    DWORD waited = WaitForSingleObject(m_hDeviceMutex, DEVICE_MUTEX_TIMEOUT_MS);
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "DeviceAccessMutex not free: %lu", waited);
        return;
    }
    if (SetSampleRateByInstanceId(request.instanceId, request.sampleRate))
        reply->status = S_OK;
    else
        TraceEvents(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "rate %lu for %S failed", request.sampleRate,
                    request.instanceId);
    ReleaseMutex(m_hDeviceMutex);
}
