/* Opened and closed by several threads at once: each close may unload it and release
 * its thread-local module while other threads hold blocks of it. */
static __thread int churn_value = 11;

int signal_churn_touch(int add) {
  churn_value += add;
  return churn_value;
}
