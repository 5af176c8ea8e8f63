# An assembly-only object that calls out through the PLT.
	.text
	.globl	forward
	.type	forward, @function
forward:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	addl	$_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
	call	puts@PLT
	popl	%ebx
	ret
	.section .note.GNU-stack,"",@progbits
