/* The plug-in of launch_host_counter.c, linked against it: bump() is the host's. */
void bump(void);

void plugin_run(void) { bump(); }
