/* Loaded code that uses the compute-resource and KESM client through the image's exports. */
#include <stdio.h>
#include <string.h>

#include "compute_resource.h"

/* Does nothing and returns 0, so no release is ever handed elsewhere. */
static int release_me(unsigned int context_id, void* client_context) {
  (void)context_id;
  (void)client_context;
  return 0;
}

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  compute_res_attr_t attr;
  compute_resource_attr_init(&attr);
  compute_resource_attr_set_kesm_param(&attr, 64 * 1024, 0);
  compute_resource_attr_set_kuvo_param(&attr, 1);
  /* The attribute block itself goes in as the client context given back to the callback. */
  printf("callback=%d\n", compute_resource_attr_set_release_callback(&attr, release_me, &attr));
  unsigned int ctx = compute_resource_acquire(&attr, 1000);
  printf("ctx_nonzero=%d\n", ctx != 0);
  /* The acquire fills the granted size and the pointer that the memset then writes. */
  printf("size=%u\n", attr.attr.outKesmSize);
  memset(attr.attr.pKesm, 0x42, attr.attr.outKesmSize);
  printf("kuvo_lock=%d\n", compute_resource_kuvo_lock(ctx));
  printf("kuvo_unlock=%d\n", compute_resource_kuvo_unlock(ctx));
  printf("release=%d\n", compute_resource_release(ctx));
  /* Once the context is released, locking it gives 1. */
  printf("kuvo_lock_after=%d\n", compute_resource_kuvo_lock(ctx));

  void* all = PYX_request_KESM(256 * 1024, 0);
  printf("all_nonzero=%d\n", all != NULL);
  /* The whole KESM is still held, so this 200000-microsecond wait ends on the time-out thread,
     which prints the time-out line. */
  printf("async_nonzero=%d\n", PYX_request_async_KESM(4096, 0, 200000) != NULL);
  printf("release_block=%d\n", PYX_release_KESM(all));

  unsigned int total = 0;
  compute_res_kesm_page_t layout;
  /* Null for the last two outputs is allowed; only the total and the page layout are read. */
  printf("query=%d\n", compute_resource_query_KESM(0, &total, &layout, NULL, NULL));
  printf("total=%u pages=%u page_size=%u\n", total, layout.page_list_len,
         layout.page_list[0].page_size);
  return 0;
}
