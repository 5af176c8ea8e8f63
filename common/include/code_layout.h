/* Placement of the image's hottest code.
 *
 * Under the simulator a jump within one page of code is chained directly, while a jump
 * to another page goes through a lookup; a loop that straddles a page boundary pays
 * that lookup on every pass, and so does a call between two hot functions on different
 * pages. A function marked BROLT_HOT_ALIGNED(n) starts on an n-byte boundary: with n no
 * smaller than its size (and at most a page) it never straddles a page; with a page,
 * the functions that follow it in its file share its page. */
#ifndef CODE_LAYOUT_H
#define CODE_LAYOUT_H

#define BROLT_HOT_ALIGNED(bytes) __attribute__((aligned(bytes)))

#endif
