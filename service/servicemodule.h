// CServiceModule: the sample-rate service's module, its life cycle as a
// service, and the pipe server it runs while it is running.
//   servicemodule.cpp            command line, registration, start, service main, controls
//   servicemodule_pipeserver.cpp the pipe server and the requests it carries out
#pragma once

#include <windows.h>

#include <atlbase.h>
#include <atlutil.h>

#include <sal.h>
#include <servicepipe.h>

#include "resource.h"

// {E5F51D46-DE80-4A6E-9991-581EFF44E5BC}
static const GUID LIBID_vrqtr5serviceLib = {
    0xE5F51D46, 0xDE80, 0x4A6E, {0x99, 0x91, 0x58, 0x1E, 0xFF, 0x44, 0xE5, 0xBC}};
#define SERVICE_APPID "{C59BD681-4D35-41f6-8134-9ED6DA07B530}"

// How long a connected client may take to send its request, and the service
// to hand over its reply: a client that stalls loses its turn, so the one
// pipe instance is free again well within the 5000 ms other clients wait.
#define SERVICE_PIPE_IO_TIMEOUT_MS 2000
// How long a request waits for DeviceAccessMutex: longer than any hold of the
// control panel's (its enumeration); a holder that never lets go makes the
// request fail instead of the service hang.
#define DEVICE_MUTEX_TIMEOUT_MS 10000
#define WORKER_SHUTDOWN_TIMEOUT_MS 10000

class CServiceModule : public CAtlServiceModuleT<CServiceModule, IDS_SERVICENAME>, public IWorkerThreadClient {
public:
    DECLARE_LIBID(LIBID_vrqtr5serviceLib)
    DECLARE_REGISTRY_APPID_RESOURCEID(IDR_VRQTR5SERVICE, SERVICE_APPID)

    CServiceModule();
    ~CServiceModule();

    HRESULT AddCommonRGSReplacements(_In_ IRegistrarBase* pRegistrar) override;

    _Must_inspect_result_ bool ParseCommandLine(_In_z_ LPCWSTR lpCmdLine, _Out_ HRESULT* pnRetCode);
    HRESULT RegisterAppId(_In_ bool bService = false);
    HRESULT Start(_In_ int nShowCmd);
    void ServiceMain(_In_ DWORD dwArgc, _In_reads_(dwArgc) LPWSTR* lpszArgv);
    DWORD HandlerEx(_In_ DWORD dwControl, _In_ DWORD dwEventType, _In_opt_ LPVOID lpEventData,
                    _In_opt_ LPVOID lpContext);
    HRESULT PreMessageLoop(_In_ int nShowCmd);
    HRESULT PostMessageLoop();

    // IWorkerThreadClient
    HRESULT Execute(_In_ DWORD_PTR dwParam, _In_ HANDLE hObject) override;
    HRESULT CloseHandle(_In_ HANDLE hHandle) override;

private:
    _Must_inspect_result_ bool HasSwitch(_In_z_ LPCWSTR lpCmdLine, _In_z_ LPCWSTR name);
    void ReportStopped(_In_ HRESULT hr);

    // Pipe server (servicemodule_pipeserver.cpp).
    _Must_inspect_result_ HRESULT StartPipeServer();
    void StopPipeServer();
    _Must_inspect_result_ BOOL CreatePipe();
    _Must_inspect_result_ BOOL ArmConnect();
    void RearmOrRecover();
    HRESULT ServePipeClient();
    void ServeConnectedClient();
    _Must_inspect_result_ BOOL WaitForPipeIo(_In_ OVERLAPPED* overlapped, _In_ BOOL started, _Out_ DWORD* bytes);
    void ReadRequest(_In_ OVERLAPPED* overlapped);
    void AwaitClientEnd(_In_ OVERLAPPED* overlapped);
    void HandleRequest(_In_ const ServicePipeRequest& request, _Out_ ServicePipeReply* reply);

    CWorkerThread<> m_workerThread;
    HANDLE m_hDeviceMutex;
    HANDLE m_hPipe;
    // Written only by start and stop; the worker rewrites the OVERLAPPED
    // around it while it serves, so stop never reads the OVERLAPPED.
    HANDLE m_hConnectEvent;
    OVERLAPPED m_connectOverlapped;
    // A client that connected before the connect was armed: the connect
    // request then failed with ERROR_PIPE_CONNECTED and has no result to wait for.
    BOOL m_bClientConnected;
    BOOL m_bComInitializedHere;  // by ServiceMain, on the service-main thread
    HRESULT m_hrPipeFailure;     // a pipe that could not be made again
};

extern CServiceModule _AtlModule;
