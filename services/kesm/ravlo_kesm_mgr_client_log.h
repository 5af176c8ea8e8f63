// Logging of the KESM and compute-resource client, under the client's file name.
// Include only from the client's source files.
#ifndef RAVLO_KESM_MGR_CLIENT_LOG_H
#define RAVLO_KESM_MGR_CLIENT_LOG_H

#include "pyx_log_fallback.h"
#include "ravlo_kesm_mgr_client_internal.h"

PYX_DEFINE_LOG_FALLBACK(RAVLO_KESM_CLIENT_LOG_FILE)

#define KESM_CLIENT_LOG(level, ...) PYX_LOG_V2((level), RAVLO_KESM_CLIENT_LOG_FILE, __LINE__, __VA_ARGS__)

#endif
