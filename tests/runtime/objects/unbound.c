/* Calls a function nothing defines, and only when asked: opened lazily, the object
 * would load and pass; opened with immediate binding, the open fails naming it. */
int runtime_unbound_absent(void);

static volatile int call_it;

int run_area(void) { return call_it ? runtime_unbound_absent() : 0; }
