# Start-up of PATCH.EXE. The header makes DOS start the program with CS, DS,
# ES and SS all on the program's PSP, as for a tiny-model program: one 64 KiB
# segment holds the PSP, code, data and stack, and a pointer is an offset in
# it. The compiler's 16-bit code still addresses through 32-bit registers, so
# their upper halves must be zero.
        .code16
        .section .start, "ax"
        .globl _start
_start:
        cld
        movzwl  %sp, %esp
        xorl    %ebp, %ebp
        # DOS does not clear the memory above the loaded image.
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        calll   StartRun        # the argument count; dos_argv holds the words
        pushl   $dos_argv
        pushl   %eax
        calll   main
        pushl   %eax
        calll   exit

        .text
# INT 23h, Ctrl-C or Ctrl-Break: returning with IRET lets DOS go on with the
# call it was in.
        .globl IgnoreBreak
IgnoreBreak:
        iret

# INT 23h while a run can still end cleanly: BreakEndsRun removes what the
# run made and ends it, or, while the run defers interrupts, notes the
# break and returns to the call DOS was in.
        .globl EndRunOnBreak
EndRunOnBreak:
        pushal
        cld
        movzwl  %sp, %esp
        calll   BreakEndsRun
        popal
        iret

# INT 24h, a critical disk error: AL = 3 makes the call fail with an error,
# which the tool reports, instead of DOS asking to abort the program.
        .globl FailCriticalError
FailCriticalError:
        movb    $3, %al
        iret

# No executable stack is asked for.
        .section .note.GNU-stack, "", @progbits
