/* What the test program exports to the objects under test. */
#ifndef OPEN_PROBES_H
#define OPEN_PROBES_H

/* Appends one line to the test's event log. */
void brisco_open_event(const char *text);
/* Full path of an object in the objects folder. */
const char *brisco_open_path(const char *file);
/* Gives other threads time to run into the open in progress. */
void brisco_open_pause(void);

#endif
