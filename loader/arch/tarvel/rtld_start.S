/* Lazy-binding trampoline and the register-argument TLS entry (i386).
 *
 * The PLT header of a loaded object pushes GOT word 2 (the object record) and
 * jumps through GOT word 1 to _rtld_bind_start, so on entry the stack holds
 *   0(%esp) object record, 4(%esp) PLT relocation index, 8(%esp) caller's return.
 * Everything a call may carry in registers (eax, ecx, edx, flags) is kept, the
 * slot is bound, and the target runs as if it had been called directly. */

        .text

        .globl  _rtld_bind_start
        .type   _rtld_bind_start, @function
        .p2align 4
_rtld_bind_start:
        pushfl
        pushl   %eax
        pushl   %ecx
        pushl   %edx
        pushl   %ebp
        movl    %esp, %ebp
        /* 0 ebp, 4 edx, 8 ecx, 12 eax, 16 flags, 20 object, 24 index, 28 return */
        andl    $-16, %esp
        subl    $16, %esp
        movl    20(%ebp), %eax
        movl    24(%ebp), %ecx
        movl    %eax, 0(%esp)
        movl    %ecx, 4(%esp)
        cld
        call    _rtld_bind
        testl   %eax, %eax
        jz      1f
        /* The target takes the index's place; ret below jumps to it with the
         * caller's return address on top of the stack. */
        movl    %eax, 24(%ebp)
        movl    %ebp, %esp
        popl    %ebp
        popl    %edx
        popl    %ecx
        popl    %eax
        popfl
        leal    4(%esp), %esp
        ret
1:
        /* No target: never jump to 0. Report and end the program. */
        movl    20(%ebp), %eax
        movl    24(%ebp), %ecx
        movl    %eax, 0(%esp)
        movl    %ecx, 4(%esp)
        call    _rtld_bind_failed
        ud2
        .size   _rtld_bind_start, . - _rtld_bind_start

/* void* ___tls_get_addr(tlsinfo* in %eax): clang's general-dynamic TLS calls.
 * Returns in %eax; ecx and edx may change, as for any call. */
        .globl  ___tls_get_addr
        .type   ___tls_get_addr, @function
        .p2align 4
___tls_get_addr:
        pushl   %ebp
        movl    %esp, %ebp
        andl    $-16, %esp
        subl    $16, %esp
        movl    %eax, 0(%esp)
        call    __tls_get_addr
        movl    %ebp, %esp
        popl    %ebp
        ret
        .size   ___tls_get_addr, . - ___tls_get_addr

        .section .note.GNU-stack, "", @progbits
