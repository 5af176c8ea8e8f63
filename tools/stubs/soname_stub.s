# The stub libraries carry only a soname: linking one gives the object a
# DT_NEEDED entry; its symbols come from the image at load time.
	.section .note.GNU-stack,"",@progbits
