/* An object that asks to be loaded as a uimage: its note names the format. */
__asm__(".pushsection .note.uimg,\"a\",@note\n"
        ".balign 4\n"
        ".long 18\n"               /* name size, with its terminating zero */
        ".long 12\n"               /* descriptor size */
        ".long 1\n"                /* type */
        ".asciz \"uimg.dl.ver.2.0.0\"\n"
        ".balign 4\n"
        ".long 0, 0, 0\n"
        ".popsection\n");

int uimg_data = 7;

int uimg_dep_value(void) { return uimg_data * 6; }
