// guard_port_from_env is defined inline in guard_port.h (core support calls it
// and does not link this library); this file keeps the header compiled on its own.
#include "app/guard_port.h"
