/* The unwinder's question to the loader (unwind_tables.cpp): does a loaded object
 * hold this code address, and where do its unwind tables lie? Kept apart from
 * rtld.h, whose names clash with the C library's <dlfcn.h>: the unwinder's entry
 * (unwind_find_object.cpp) takes its record from that header. C++ only. */
#ifndef RTLD_UNWIND_H
#define RTLD_UNWIND_H

/* A loaded object as the unwinder needs it; every address is of the execute view,
 * where the object's code runs. */
struct rtld_unwind_object {
  void* map_start;  /* the mapping that holds the address */
  void* map_end;
  void* link_map;            /* the object's node of the debugger chain */
  const void* eh_frame_hdr;  /* its eh-frame header (the PT_GNU_EH_FRAME segment) */
  void* got;                 /* its GOT (DT_PLTGOT), or null: the base of data-relative values */
};

enum class RtldUnwindAnswer {
  kNotLoaded,  /* no loaded object holds the address (the image's code, or nothing) */
  kNoTables,   /* one does, without an eh-frame header that can be used */
  kFound,      /* one does, and the record is filled */
};

/* Takes the object-list guard shared; safe with the loader lock held (a throw
 * inside an initialiser or finaliser). */
RtldUnwindAnswer rtld_unwind_lookup(const void* pc, rtld_unwind_object* out);

#endif /* RTLD_UNWIND_H */
