/* A needed library of lt_main: its strong definition beats the image's weak one. */
int brisco_probe_weak(void) { return 20; }

int lt_dep_counter = 5;

int lt_dep_value(void) { return 300; }

/* Only here: a handle of lt_main must not see it. */
int lt_dep_only(void) { return 301; }

/* Also defined by lt_main. */
int lt_both(void) { return 302; }
