/* Thread-local data reached through the general-dynamic model (__tls_get_addr).
 * TLS_NAME prefixes the names, so one source gives several modules. */
#ifndef TLS_NAME
#define TLS_NAME bench_tls
#endif
#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)

__thread int CAT(TLS_NAME, _counter) = 7;

int* CAT(TLS_NAME, _address)(void) { return &CAT(TLS_NAME, _counter); }
