/* Refers to a hidden symbol that nothing defines: the link fails. */
extern int nowhere __attribute__((visibility("hidden")));

int read_nowhere(void) { return nowhere; }
