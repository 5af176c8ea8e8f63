/* Built with DT_SYMBOLIC: its own definition wins over the image's. */
int brisco_probe_strong(void) { return 3; }

int lt_symbolic_probe(void) { return brisco_probe_strong(); }
