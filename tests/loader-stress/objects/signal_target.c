/* The definition that each reload of a slot object binds to at its first call. */
int signal_target_value(int x) { return x * 2 + 1; }
