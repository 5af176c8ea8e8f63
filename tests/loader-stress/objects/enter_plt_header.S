/* Reaches the lazy-binding entry the way this object's PLT header does, but
 * without a PLT entry having pushed its index first: what happens when a
 * function whose body the compiler removed runs on into the PLT. The word where
 * the index belongs is this function's return address. */
        .text
        .globl  hs_enter_plt_header
        .type   hs_enter_plt_header, @function
        .p2align 4
hs_enter_plt_header:
        call    1f
1:      popl    %ecx
        addl    $_GLOBAL_OFFSET_TABLE_+(. - 1b), %ecx
        pushl   8(%ecx)
        jmp     *4(%ecx)
        .size   hs_enter_plt_header, . - hs_enter_plt_header

        .section .note.GNU-stack, "", @progbits
