// Process-wide state of the service and its worker thread.
#ifndef VEX_SERVICE_SERVICE_ENTRY_H_
#define VEX_SERVICE_SERVICE_ENTRY_H_

#include <atomic>

#include "platform/osad.h"

class vexCmptService;

// The one service object; null until created and again after the worker
// destroyed it.
extern std::atomic<vexCmptService*> g_cmpt_service;
// The worker's thread id; 0 until the worker was started. Written only while
// the start lock of service_entry.cpp is held; tests read it once the service
// is quiet.
extern OSAD_PthreadId g_cmpt_thread;

// The worker thread's entry.
void* CmptSSvrMain(void* unused);

// Test seam (test builds only): stops and joins the worker, destroys the service object and
// clears the process-wide state, as if the library had just been loaded.
void CmptServiceResetForTest();

// Test seam (test builds only): how many times a worker has ended, having
// destroyed its object.
int CmptWorkerEndsForTest();

// Stops and joins a running worker; used when the library is unloaded so no
// thread runs on in unmapped code.
void CmptServiceStopAndJoin();

#endif  // VEX_SERVICE_SERVICE_ENTRY_H_
