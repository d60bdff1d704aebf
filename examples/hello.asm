; A tiny DOS executable for trying the patch tool on.
; It checks a licence flag and prints one of two lines through INT 21h.
; The shipped patch turns the conditional jump into two NOPs, so the
; patched program always takes the "registered" branch.

bits 16
cpu 8086

code_size equ code_end - start
file_size equ header_size + code_size

header:
        db 'MZ'
        dw file_size % 512              ; bytes in the last page
        dw (file_size + 511) / 512      ; pages in the file
        dw 0                            ; relocations
        dw header_size / 16             ; header size in paragraphs
        dw 16                           ; extra paragraphs needed (stack)
        dw 0xFFFF                       ; extra paragraphs wanted
        dw (code_size + 15) / 16        ; initial SS, after the code
        dw 256                          ; initial SP
        dw 0                            ; checksum: filled in by build.sh
        dw 0                            ; initial IP
        dw 0                            ; initial CS
        dw 0x1C                         ; relocation table offset
        dw 0                            ; overlay number
        times 32 - ($ - header) db 0
header_size equ $ - header

section code vstart=0 follows=.text
start:
        push cs
        pop ds
        mov dx, msg_demo
        mov al, [licensed]
        cmp al, 1
        jne show                        ; the jump the patch removes
        mov dx, msg_full
show:
        mov ah, 0x09
        int 0x21
        mov ax, 0x4C00
        int 0x21

licensed db 0
msg_demo db 'Unregistered copy: please register.', 13, 10, '$'
msg_full db 'Registered copy: thank you.', 13, 10, '$'
code_end:
