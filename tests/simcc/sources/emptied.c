/* A function whose body is undefined behaviour: the optimiser emits nothing for it,
 * not even a return, unless unreachable code is made to trap. */
void falls_off(void) { __builtin_unreachable(); }
