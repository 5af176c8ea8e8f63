/* Initial-exec thread-local access, which the loader refuses. */
extern __thread int elsewhere __attribute__((tls_model("initial-exec")));

int read_elsewhere(void) { return elsewhere; }
