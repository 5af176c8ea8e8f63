# A PC-relative word against an undefined symbol: no loader type expresses it.
	.data
	.globl	offset_to_missing
offset_to_missing:
	.long	missing_function - .
	.section .note.GNU-stack,"",@progbits
