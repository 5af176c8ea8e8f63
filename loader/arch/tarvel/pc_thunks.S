/* The small routines through which position-independent code of the runtime libraries
 * reads its own address (one copy of each in the image, taken from the first object
 * that has it). Defined here, they stay at one place beside the loader's code whatever
 * else the image links: under the simulator every return from one is looked up by its
 * address in a small table, and a copy that lands wherever the first library member
 * with it happens to go can share a table slot with the loader's hottest code. */
#define THUNK(reg)                                                                  \
        .section .text.__x86.get_pc_thunk.reg,"axG",@progbits,__x86.get_pc_thunk.reg,comdat; \
        .globl  __x86.get_pc_thunk.reg;                                             \
        .hidden __x86.get_pc_thunk.reg;                                             \
        .type   __x86.get_pc_thunk.reg, @function;                                  \
__x86.get_pc_thunk.reg:                                                             \
        movl    (%esp), %e##reg;                                                    \
        ret;                                                                        \
        .size   __x86.get_pc_thunk.reg, . - __x86.get_pc_thunk.reg

THUNK(ax)
THUNK(bx)
THUNK(cx)
THUNK(dx)
THUNK(si)
THUNK(di)
THUNK(bp)

        .section .note.GNU-stack,"",@progbits
