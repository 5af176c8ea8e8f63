// The per-thread count of running signal handlers (signal_context.h).
#include "signal_context.h"

namespace brolt {

__thread unsigned signal_handler_depth = 0;

}  // namespace brolt
