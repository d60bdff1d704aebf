; BREAKAT.COM: runs a DOS program and raises a Ctrl-C (INT 23h) at one of
; its file calls, as DOS itself does when it sees Ctrl-C or Ctrl-Break
; during a call. Built with nasm -f bin.
;
;   BREAKAT W<n> <program> [arguments]   at the program's nth file write
;   BREAKAT R<n> <program> [arguments]   at its nth file read
;
; A file call is one on a handle above the five standard ones. If the
; program's own INT 23h handler lets it go on, the call goes on; otherwise
; the handler that DOS would use ends the program, here with status 23h.
; Exits with the program's status; 255 when the command line is wrong or the
; program could not be started.
;
; It also writes CALLS.BIN: the program's reads, writes, commits and closes
; on any handle, in order, 4 bytes each (the function, 0, the handle low
; byte first), up to 512 calls.
        cpu     386
        org     100h

start:
        mov     sp, stack_top
        mov     ah, 4Ah                 ; keep 4 KiB, the rest is the program's
        mov     bx, 100h
        int     21h

        mov     si, 81h
        call    skip_blanks
        lodsb
        and     al, 0DFh
        mov     ah, 3Fh
        cmp     al, 'R'
        je      .which
        mov     ah, 40h
        cmp     al, 'W'
        jne     refuse
.which: mov     [function], ah
        xor     bx, bx
.digit: lodsb
        sub     al, '0'
        jb      .count
        cmp     al, 9
        ja      .count
        imul    bx, bx, 10
        movzx   ax, al
        add     bx, ax
        jmp     .digit
.count: test    bx, bx
        jz      refuse
        mov     [count], bx
        dec     si
        call    skip_blanks
        cmp     byte [si], 0Dh
        je      refuse
        mov     [program], si           ; the name, ended in place
.name:  lodsb
        cmp     al, ' '
        je      .ended
        cmp     al, 9
        je      .ended
        cmp     al, 0Dh
        jne     .name
.ended: dec     si
        mov     di, tail + 1            ; the rest, blank and all, is its tail
.copy:  lodsb
        stosb
        cmp     al, 0Dh
        jne     .copy
        mov     ax, di
        sub     ax, tail + 2
        mov     [tail], al
        mov     di, [program]
.zero:  cmp     byte [di], ' '
        je      .put
        cmp     byte [di], 9
        je      .put
        cmp     byte [di], 0Dh
        je      .put
        inc     di
        jmp     .zero
.put:   mov     byte [di], 0

        mov     ax, 3521h               ; hook INT 21h
        int     21h
        mov     [old21], bx
        mov     [old21 + 2], es
        mov     ax, 2521h
        mov     dx, hook21
        int     21h
        mov     ax, 2523h               ; the Ctrl-C handler DOS would use
        mov     dx, break_ends
        int     21h

        mov     [block + 4], cs
        mov     [block + 8], cs
        mov     [block + 12], cs
        push    cs
        pop     es
        mov     bx, block
        mov     dx, [program]
        mov     [saved_sp], sp
        mov     ax, 4B00h
        int     21h
        cli                             ; early DOS kept no registers
        mov     ax, cs
        mov     ss, ax
        mov     sp, [cs:saved_sp]
        sti
        mov     ds, ax
        mov     es, ax
        pushf
        push    ds
        lds     dx, [old21]             ; unhook
        mov     ax, 2521h
        int     21h
        pop     ds
        popf
        jc      refuse
        mov     ah, 3Ch                 ; the log of the program's calls
        xor     cx, cx
        mov     dx, log_name
        int     21h
        jc      refuse
        mov     bx, ax
        mov     ah, 40h
        mov     cx, [logged]
        shl     cx, 2
        mov     dx, log
        int     21h
        mov     ah, 3Eh
        int     21h
        mov     ah, 4Dh                 ; the program's status
        int     21h
        mov     ah, 4Ch
        int     21h

refuse:
        mov     ax, 4CFFh
        int     21h

skip_blanks:
        cmp     byte [si], ' '
        je      .next
        cmp     byte [si], 9
        jne     .done
.next:  inc     si
        jmp     skip_blanks
.done:  ret

; INT 21h while the program runs: the chosen call on a file handle, the
; count-th time, first meets a Ctrl-C.
hook21:
        cmp     ah, 3Eh
        je      .log
        cmp     ah, 3Fh
        je      .log
        cmp     ah, 40h
        je      .log
        cmp     ah, 68h
        jne     .break
.log:   push    di
        mov     di, [cs:logged]
        cmp     di, log_entries
        jae     .full
        inc     word [cs:logged]
        shl     di, 2
        mov     [cs:log + di], ah
        mov     byte [cs:log + di + 1], 0
        mov     [cs:log + di + 2], bx
.full:  pop     di
.break: cmp     ah, [cs:function]
        jne     .chain
        cmp     bx, 4
        jbe     .chain
        dec     word [cs:count]
        jnz     .chain
        int     23h
.chain: jmp     far [cs:old21]

; What DOS does with a Ctrl-C the program has not taken over: it ends it.
break_ends:
        mov     ax, 4C23h
        int     21h

log_entries     equ 512
log_name:       db 'CALLS.BIN', 0
logged:         dw 0
function:       db 0
count:          dw 0
program:        dw 0
saved_sp:       dw 0
old21:          dd 0
block:          dw 0, tail, 0, 5Ch, 0, 6Ch, 0   ; the EXEC parameter block

        section .bss
tail:           resb 130
log:            resb log_entries * 4
                resb 512
stack_top:
