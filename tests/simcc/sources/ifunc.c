/* An exported indirect function: whoever binds to it would get the resolver. */
static int fast(void) { return 1; }
static void *choose(void) { return (void *)fast; }
int pick(void) __attribute__((ifunc("choose")));

int (*pick_ref)(void) = pick;
