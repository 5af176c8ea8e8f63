/* Functions and data that the test program exports to the objects under test. */
#ifndef HOST_PROBES_H
#define HOST_PROBES_H

#ifdef __cplusplus
extern "C" {
#endif

int brisco_host_value(void);       /* 41 */
int brisco_host_target(void);      /* 1; the override tests redirect it */
int brisco_host_replacement(void); /* 2 */
int brisco_host_kept(void);        /* 3 */
int brisco_host_forbidden(void);   /* 4; the block-list tests refuse it */
extern int brisco_host_data;       /* 10 */
extern int brisco_host_other_data; /* 20 */

#ifdef __cplusplus
}
#endif

#endif
