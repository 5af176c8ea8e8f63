/* A thread-local variable reached through the general-dynamic model. */
__thread int per_thread = 7;

int bump(void) { return ++per_thread; }
