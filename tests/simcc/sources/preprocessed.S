/* Assembly run through the preprocessor. */
#define RESULT 42
	.text
	.globl	answer
	.type	answer, @function
answer:
	movl	$RESULT, %eax
	ret
	.section .note.GNU-stack,"",@progbits
