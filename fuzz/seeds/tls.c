// Thread-local data, initialised and zero-filled, reached through the general
// dynamic model.
__thread int fuzz_tls = 7;
__thread char fuzz_tls_array[64];
int fuzz_value = 3;

int fuzz_main(void) {
  fuzz_tls += fuzz_value;
  fuzz_tls_array[5] = (char)fuzz_tls;
  return fuzz_tls_array[5] + fuzz_tls_array[6];
}
