/* Gathers the constructor and destructor arrays under names of our own: the
 * loader reads dynamic tags 0..23 only, so the link must not emit
 * DT_INIT_ARRAY or DT_FINI_ARRAY; _init and _fini (object_start.c) walk them. */
SECTIONS {
  .simcc_init_array : {
    PROVIDE_HIDDEN(__init_array_start = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP(*(.init_array))
    PROVIDE_HIDDEN(__init_array_end = .);
  }
  .simcc_fini_array : {
    PROVIDE_HIDDEN(__fini_array_start = .);
    KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*)))
    KEEP(*(.fini_array))
    PROVIDE_HIDDEN(__fini_array_end = .);
  }
} INSERT BEFORE .dynamic;
