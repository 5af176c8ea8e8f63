/* Needed by the thread_local object of the launcher tests; first called from
 * its destructor, so that call binds lazily after the object was closed. */
int launch_tls_dep_value(void) { return 42; }
