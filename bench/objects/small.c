/* A small object: one function and one word of data, no needed libraries. */
int bench_small_data = 5;

int bench_small_value(int x) { return x * 3 + bench_small_data; }
