/* A hidden indirect function: the link resolves it with R_386_IRELATIVE. */
static int fast(void) { return 1; }
static void *choose(void) { return (void *)fast; }
__attribute__((visibility("hidden"))) int pick(void) __attribute__((ifunc("choose")));

int (*pick_ref)(void) = pick;
