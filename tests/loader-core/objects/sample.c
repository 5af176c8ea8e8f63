/* A small object for the mapper: data, zero fill, thread-local data and calls
 * through the PLT into the image. */
int printf(const char* fmt, ...);

int sample_value = 0x5A5A1234;
char sample_text[] = "core sample";
int sample_zeroed[1024];
__thread int sample_tls = 77;
__thread int sample_tls_zero;

int sample_sum(int a, int b) { return a + b + sample_value; }

int sample_print(void) { return printf("%s %d %d\n", sample_text, sample_tls, sample_tls_zero); }

int main(int argc, char** argv) {
  (void)argv;
  sample_zeroed[0] = argc;
  return sample_print();
}
