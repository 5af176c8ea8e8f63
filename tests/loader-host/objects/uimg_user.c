/* A plain object whose dependency is a uimage. */
int uimg_dep_value(void);

int uimg_user_value(void) { return uimg_dep_value() + 1; }
