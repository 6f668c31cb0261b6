// Windows test builds: see vex_win_sockets.h.
#include "vex_win_sockets.h"
