/* Second on the global list: its weak definition comes too late. */
__attribute__((weak)) int lt_weak_twice(void) { return 2; }

int brisco_probe_weak(void) { return 30; }
