/* Process-local storage: one object per (type, key) pair for the life of the process.
 * The first caller creates it with a constructor, later callers find the same object,
 * and a teardown destroys all of them. Adds and lookups take no lock.
 *
 * The type fills the upper and the key the lower 32 bits of one 64-bit key, so type 1,
 * key 2 and type 2, key 1 are different entries. Data areas are zero-filled and 8-byte
 * aligned; a constructor runs on the zero-filled area before any other thread can see
 * the entry and returns 0 for success. Every `ppo` may be null. */
#ifndef PYX_PLS_H
#define PYX_PLS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int (*pyx_pls_ctor_t)(void* ctx, void* data);
typedef void (*pyx_pls_dtor_t)(void* data);

/* The newest entry's data for the key: 0 and *ppo, or -1 with *ppo untouched. */
int PYX_pls_lookup(uintptr_t type, uintptr_t key, void** ppo);

/* Always adds a new entry, even when the key exists (lookups then find the newest).
 * 0 and *ppo, or -1 (no memory, negative size, or the constructor failed; a failed
 * constructor's entry is freed without its destructor). */
int PYX_pls_add(uintptr_t type, uintptr_t key, int size, pyx_pls_ctor_t ctor, void* ctx,
                pyx_pls_dtor_t dtor, void** ppo);

/* The existing entry for the key, else a new one. Racing callers all get the one entry
 * that was published; a loser's constructed data is destroyed with its destructor. */
int PYX_pls_add_lookup(uintptr_t type, uintptr_t key, int size, pyx_pls_ctor_t ctor, void* ctx,
                       pyx_pls_dtor_t dtor, void** ppo);

/* Drops the table's reference; at 0 every entry's destructor runs once, newest first,
 * and the table starts empty again on the next add or lookup. Teardown does not wait
 * for other threads: no add or lookup may run at the same time. */
void test_util_pls_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
