/*
 * Network quality detection between two terminals.
 *
 * One process may be a detection client, a detection server, or both. The
 * client sends numbered UDP probes at a fixed byte rate to a server, which
 * echoes each of them; from the times of sending, of reception at the server
 * and of the echo's return the client computes delay, jitter, loss in each
 * direction and runs of lost probes, and hands one QosStat per level (normal
 * run) or per 10-second cycle (continuous run) to the callback given to the
 * first vex_detect_init.
 *
 * Result codes of the detection functions:
 *   0  done (also: nothing done because vex_detect_init was never called)
 *   20 object not initialised
 *   21 already started
 *   22 socket creation failed
 *   23 bind failed (the client tries its port and the two above it)
 *   24 connect failed (client only)
 *   25 thread creation failed
 *   26 invalid level or probe length (continuous start only)
 *
 * Every function may be called from any thread; starts and stops of one
 * side are serialised inside the library.
 */
#ifndef VEX_VEX_DETECT_H_
#define VEX_VEX_DETECT_H_

#include <stdint.h>

#include "vex/vex_export.h"

VEX_EXTERN_C_BEGIN

/* The result of one level or cycle (and, inside the library, the figures of
 * one second). Delays and jitters in milliseconds, loss rates in percent
 * (0 to 100), "cont_loss" values in probes, "seconds" values in seconds. */
typedef struct QosStat {
  int32_t avg_delay;           /* mean one-way delay (half the round trip) */
  int32_t avg_jitter;          /* mean jitter */
  int32_t avg_s_loss_rate;     /* mean loss on the way to the server */
  int32_t avg_r_loss_rate;     /* mean loss on the way back */
  int32_t max_delay;           /* largest delay of a valid second */
  int32_t max_jitter;          /* largest jitter of a valid second */
  int32_t max_s_loss_rate;     /* largest send loss of a valid second */
  int32_t max_r_loss_rate;     /* largest receive loss of a valid second */
  int32_t srv_recv_num;        /* per second only: probes the server received */
  int32_t cli_recv_num;        /* per second only: echoes that came back */
  int32_t max_s_cont_loss_num; /* longest run of probes lost on the way out */
  int32_t max_r_cont_loss_num; /* longest run of echoes lost on the way back */
  int32_t cur_s_cont_loss_num; /* per second only: open run on the way out */
  int32_t cur_r_cont_loss_num; /* per second only: open run on the way back */
  int32_t ttl_loss_s_seconds;  /* seconds invalid or with a probe lost out */
  int32_t ttl_loss_r_seconds;  /* seconds invalid or with an echo lost back */
} QosStat;

#ifdef __cplusplus
static_assert(sizeof(QosStat) == 64, "QosStat is sixteen 32-bit fields");
#else
_Static_assert(sizeof(QosStat) == 64, "QosStat is sixteen 32-bit fields");
#endif

/* Result codes of the detection functions, as listed above. */
#define VEX_DETECT_OK 0                /* done */
#define VEX_DETECT_NOT_INIT 20         /* object not initialised */
#define VEX_DETECT_ALREADY_STARTED 21  /* a run (or the server) is already active */
#define VEX_DETECT_SOCKET_FAILED 22    /* the socket could not be created */
#define VEX_DETECT_BIND_FAILED 23      /* no port could be bound */
#define VEX_DETECT_CONNECT_FAILED 24   /* the client's connect failed */
#define VEX_DETECT_THREAD_FAILED 25    /* a thread could not be created */
#define VEX_DETECT_INVALID_PARAM 26    /* level or probe length out of range */

/* Event code of a level or cycle result; the only event the detection raises. */
#define VEX_DETECT_EVT_RESULT 2

/* Result callback. Called on the client's send thread with event 2 after every
 * evaluated level or cycle: current_level 1 to 5 and total_level 5 in a normal
 * run, current_level the requested level (1 to 6) and total_level 6 in a
 * continuous run. `stat` is valid during the call only and stays the
 * library's. The return value is ignored. The callback must not block for
 * long: the next level waits for it. */
typedef int32_t(VEX_CALL* DetectEventCallback)(int32_t event, int32_t current_level,
                                                int32_t total_level, const QosStat* stat);

/* Creates the one detection client (with `fun_callback`, which may be null)
 * and the one detection server unless they exist. Later calls keep the
 * existing objects and their first callback. Safe against concurrent first
 * calls. Returns 0. */
VEX_API int32_t VEX_CALL vex_detect_init(DetectEventCallback fun_callback);

/* Does nothing but trace: the objects, their sockets and running runs stay.
 * Returns 0. */
VEX_API int32_t VEX_CALL vex_detect_uninit(void);

/* Starts a normal run: five levels of rising rate, 10 seconds each, with
 * 1200-byte probes, one result per level, about 55 seconds in all; the run
 * then stops by itself. `srv_ip` is a dotted IPv4 text, read during the call
 * only; the client binds `clt_port` (or one of the two ports above it) and
 * sends to `srv_port` (low 16 bits of each). Returns 0 or 20 to 25. */
VEX_API int32_t VEX_CALL vex_detect_start_client(const char* srv_ip, int32_t srv_port,
                                                 int32_t clt_port);

/* Starts a continuous run at `level` 1 to 6 with probes of `pkt_len` 200 to
 * 1200 bytes: one result every 10 seconds, from about 11 seconds after the
 * start, for at most 24 hours or until stopped. Returns 26 for a level or
 * length out of range (checked first), otherwise as vex_detect_start_client.
 * A start refused with 21 leaves the running run's level and length alone. */
VEX_API int32_t VEX_CALL vex_detect_start_client_continue(const char* srv_ip, int32_t srv_port,
                                                          int32_t clt_port, uint8_t level,
                                                          uint32_t pkt_len);

/* Stops the client's run (normal or continuous) and waits for its threads to
 * end; a level or cycle in progress gives no result. Returns 0, also when no
 * run is active. Must not be called from the callback of another client. */
VEX_API int32_t VEX_CALL vex_detect_stop_client(void);

/* The same as vex_detect_stop_client. Returns 0. */
VEX_API int32_t VEX_CALL vex_detect_stop_client_continue(void);

/* Starts the echo server on UDP port `srv_port` (low 16 bits; 0 lets the
 * system choose). Returns 0, 20, 21, 22, 23 or 25. */
VEX_API int32_t VEX_CALL vex_detect_start_server(int32_t srv_port);

/* Stops the echo server and waits for its thread to end. Returns 0. */
VEX_API int32_t VEX_CALL vex_detect_stop_server(void);

VEX_EXTERN_C_END

#endif /* VEX_VEX_DETECT_H_ */
