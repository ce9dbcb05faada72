// ATL's worker thread: one thread waits on the handles added to it and calls
// each handle's client when it is signalled. Adding and removing handles is
// synchronous with that thread: RemoveHandle returns only once the thread is
// between calls, and the client's CloseHandle then closes the handle.
#pragma once

#include <atlbase.h>

namespace ATL {

class IWorkerThreadClient {
public:
    virtual HRESULT Execute(DWORD_PTR dwParam, HANDLE hObject) = 0;
    virtual HRESULT CloseHandle(HANDLE hHandle) = 0;
};

#define ATL_WORKER_THREAD_WAIT 10000

template <class ThreadTraits = void>
class CWorkerThread {
public:
    CWorkerThread() : m_hThread(NULL), m_dwThreadId(0), m_hRefresh(NULL), m_hDone(NULL), m_nCount(0) {}
    ~CWorkerThread() { Shutdown(); }
    CWorkerThread(const CWorkerThread&) = delete;
    CWorkerThread& operator=(const CWorkerThread&) = delete;

    HRESULT Initialize() {
        if (m_hThread) return E_UNEXPECTED;
        InitializeCriticalSection(&m_cs);
        m_hRefresh = CreateEventW(NULL, FALSE, FALSE, NULL);
        m_hDone = CreateEventW(NULL, FALSE, FALSE, NULL);
        m_handles[0] = m_hRefresh;
        m_nCount = 1;
        m_request = kNone;
        if (m_hRefresh && m_hDone) m_hThread = CreateThread(NULL, 0, ThreadProc, this, 0, &m_dwThreadId);
        if (!m_hThread) {
            HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
            Release();
            return FAILED(hr) ? hr : E_FAIL;
        }
        return S_OK;
    }

    HRESULT AddHandle(HANDLE hObject, IWorkerThreadClient* pClient, DWORD_PTR dwParam) {
        if (!m_hThread || !hObject || !pClient) return E_INVALIDARG;
        return Request(kAdd, hObject, pClient, dwParam);
    }

    // Waits until the thread is between calls; the handle's client closes it.
    HRESULT RemoveHandle(HANDLE hObject) {
        if (!m_hThread || !hObject) return E_INVALIDARG;
        return Request(kRemove, hObject, NULL, 0);
    }

    // Ends the thread, waiting for it at most dwWait ms; the clients close
    // their handles. A thread that does not end in time is left to end alone.
    HRESULT Shutdown(DWORD dwWait = ATL_WORKER_THREAD_WAIT) {
        if (!m_hThread) return S_OK;
        HRESULT hr = Request(kShutdown, NULL, NULL, 0, dwWait);
        if (hr == S_OK) WaitForSingleObject(m_hThread, dwWait);
        if (hr == S_OK) {
            for (DWORD i = 1; i < m_nCount; ++i) m_clients[i]->CloseHandle(m_handles[i]);
            m_nCount = 0;
            ::CloseHandle(m_hThread);
            Release();
        }
        m_hThread = NULL;
        return hr;
    }

    DWORD GetThreadId() const { return m_dwThreadId; }

private:
    enum RequestKind { kNone, kAdd, kRemove, kShutdown };
    enum { kMaxHandles = MAXIMUM_WAIT_OBJECTS };

    void Release() {
        if (m_hRefresh) ::CloseHandle(m_hRefresh);
        if (m_hDone) ::CloseHandle(m_hDone);
        m_hRefresh = m_hDone = NULL;
        DeleteCriticalSection(&m_cs);
    }

    // Hands a change to the thread (or makes it at once on the thread itself).
    HRESULT Request(RequestKind kind, HANDLE hObject, IWorkerThreadClient* pClient, DWORD_PTR dwParam,
                    DWORD dwWait = INFINITE) {
        if (GetCurrentThreadId() == m_dwThreadId) return Apply(kind, hObject, pClient, dwParam);
        EnterCriticalSection(&m_cs);
        m_request = kind;
        m_requestHandle = hObject;
        m_requestClient = pClient;
        m_requestParam = dwParam;
        SetEvent(m_hRefresh);
        DWORD waited = WaitForSingleObject(m_hDone, dwWait);
        HRESULT hr = waited == WAIT_OBJECT_0 ? m_requestResult : HRESULT_FROM_WIN32(WAIT_TIMEOUT);
        LeaveCriticalSection(&m_cs);
        return hr;
    }

    HRESULT Apply(RequestKind kind, HANDLE hObject, IWorkerThreadClient* pClient, DWORD_PTR dwParam) {
        if (kind == kAdd) {
            if (m_nCount == 0) m_nCount = 1;
            if (m_nCount == kMaxHandles) return E_FAIL;
            m_handles[m_nCount] = hObject;
            m_clients[m_nCount] = pClient;
            m_params[m_nCount] = dwParam;
            ++m_nCount;
            return S_OK;
        }
        if (kind == kRemove) {
            for (DWORD i = 1; i < m_nCount; ++i) {
                if (m_handles[i] != hObject) continue;
                IWorkerThreadClient* client = m_clients[i];
                for (DWORD j = i; j + 1 < m_nCount; ++j) {
                    m_handles[j] = m_handles[j + 1];
                    m_clients[j] = m_clients[j + 1];
                    m_params[j] = m_params[j + 1];
                }
                --m_nCount;
                client->CloseHandle(hObject);
                return S_OK;
            }
            return E_FAIL;
        }
        return S_OK;
    }

    static DWORD WINAPI ThreadProc(LPVOID parameter) { return static_cast<CWorkerThread*>(parameter)->Run(); }

    DWORD Run() {
        if (m_nCount == 0) m_nCount = 1;
        for (;;) {
            DWORD signalled = WaitForMultipleObjects(m_nCount, m_handles, FALSE, INFINITE);
            if (signalled == WAIT_OBJECT_0) {
                RequestKind kind = m_request;
                m_requestResult = Apply(kind, m_requestHandle, m_requestClient, m_requestParam);
                m_request = kNone;
                SetEvent(m_hDone);
                if (kind == kShutdown) return 0;
            } else if (signalled > WAIT_OBJECT_0 && signalled < WAIT_OBJECT_0 + m_nCount) {
                DWORD index = signalled - WAIT_OBJECT_0;
                m_clients[index]->Execute(m_params[index], m_handles[index]);
            } else {
                return 1;  // a handle went bad: nothing more can be waited for
            }
        }
    }

    HANDLE m_hThread;
    DWORD m_dwThreadId;
    HANDLE m_hRefresh;
    HANDLE m_hDone;
    CRITICAL_SECTION m_cs;
    HANDLE m_handles[kMaxHandles];
    IWorkerThreadClient* m_clients[kMaxHandles];
    DWORD_PTR m_params[kMaxHandles];
    DWORD m_nCount;
    RequestKind m_request;
    HANDLE m_requestHandle = NULL;
    IWorkerThreadClient* m_requestClient = NULL;
    DWORD_PTR m_requestParam = 0;
    HRESULT m_requestResult = S_OK;
};

}  // namespace ATL
