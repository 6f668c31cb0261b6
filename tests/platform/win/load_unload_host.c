/* A Windows host that loads the DLL, starts its service, posts a command,
 * shuts the service down and unloads the DLL, again and again:
 *   load_unload_host DLL ROUNDS
 * Each round also starts the detection echo server and stops it, which joins
 * its thread: a thread that holds the DLL must still be joinable. The unload
 * comes right after the shutdown request, while the worker may still be
 * running; it must neither deadlock nor leave the worker in unmapped code.
 * Exits 0 when every round passed. */
#include <windows.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef int32_t(__cdecl* StartupFn)(void);
typedef void(__cdecl* ShutDownFn)(void);
typedef void(__cdecl* ImportFn)(const char*, uint32_t);
typedef int32_t(__cdecl* DetectInitFn)(void*);
typedef int32_t(__cdecl* StartServerFn)(int32_t);
typedef int32_t(__cdecl* StopServerFn)(void);

int main(int argc, char** argv) {
  const char* dll = argc > 1 ? argv[1] : "vex_cmpt.dll";
  int rounds = argc > 2 ? atoi(argv[2]) : 100;
  int i;
  for (i = 0; i < rounds; ++i) {
    HMODULE m = LoadLibraryA(dll);
    StartupFn startup;
    ShutDownFn shutdown;
    ImportFn import;
    DetectInitFn detect_init;
    StartServerFn start_server;
    StopServerFn stop_server;
    const char* cmd = "{\"cmd\":3,\"param\":{\"dialplan\":\"x.\",\"type\":0}}";
    if (m == NULL) {
      fprintf(stderr, "round %d: LoadLibrary failed (%lu)\n", i, GetLastError());
      return 1;
    }
    startup = (StartupFn)(void (*)(void))GetProcAddress(m, "ServiceStartup");
    shutdown = (ShutDownFn)(void (*)(void))GetProcAddress(m, "ServiceShutDown");
    import = (ImportFn)(void (*)(void))GetProcAddress(m, "RecvMsgImport");
    detect_init = (DetectInitFn)(void (*)(void))GetProcAddress(m, "vex_detect_init");
    start_server = (StartServerFn)(void (*)(void))GetProcAddress(m, "vex_detect_start_server");
    stop_server = (StopServerFn)(void (*)(void))GetProcAddress(m, "vex_detect_stop_server");
    if (startup == NULL || shutdown == NULL || import == NULL || detect_init == NULL ||
        start_server == NULL || stop_server == NULL) {
      fprintf(stderr, "round %d: an export is missing\n", i);
      return 1;
    }
    /* Port 0: the system picks a free one. */
    if (detect_init(NULL) != 0 || start_server(0) != 0 || stop_server() != 0) {
      fprintf(stderr, "round %d: the echo server did not start and stop\n", i);
      return 1;
    }
    if (startup() != 0) {
      fprintf(stderr, "round %d: ServiceStartup failed\n", i);
      return 1;
    }
    import(cmd, (uint32_t)strlen(cmd));
    if (i % 2 == 1) Sleep(10); /* every other round the worker gets to run it */
    shutdown();
    if (!FreeLibrary(m)) {
      fprintf(stderr, "round %d: FreeLibrary failed (%lu)\n", i, GetLastError());
      return 1;
    }
  }
  /* The last worker may still be on its way out; it unloads the DLL itself.
   * Wait (bounded) until the module is gone. */
  for (i = 0; i < 500 && GetModuleHandleA(dll) != NULL; ++i) Sleep(10);
  if (GetModuleHandleA(dll) != NULL) {
    fprintf(stderr, "the DLL is still loaded 5 s after the last shutdown\n");
    return 1;
  }
  printf("%d rounds of load, start, shutdown and unload\n", rounds);
  return 0;
}
