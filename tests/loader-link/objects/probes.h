/* Functions and data that the test program exports to the objects under test. */
#ifndef LINK_PROBES_H
#define LINK_PROBES_H

int brisco_probe_strong(void);          /* image: 1 */
int brisco_probe_weak(void);            /* image, weak: 10 */
int brisco_probe_counted(void);         /* image: counts its calls, returns 7 */
__attribute__((regparm(3))) int brisco_probe_regparm(int a, int b, int c); /* a*100 + b*10 + c */

#endif
