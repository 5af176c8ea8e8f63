/* Initial-exec TLS gives a TPREL relocation, which the loader does not support. */
__thread int lt_ie_var __attribute__((tls_model("initial-exec")));

int *lt_ie_addr(void) { return &lt_ie_var; }
