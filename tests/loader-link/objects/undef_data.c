/* A strong data reference (through the GOT) that nothing defines. */
extern int lt_nowhere_data;

int lt_read_nowhere(void) { return lt_nowhere_data; }
