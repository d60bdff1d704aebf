/* PATCH.EXE: a 32-byte MZ header, then the image that DOS loads right after
   the 256-byte PSP. The header's initial CS and SS of FFF0 are relative to
   the load segment, so they land on the PSP: the program runs like a tiny
   model one, code and data at offsets from 100 on, the stack at the top of
   the same 64 KiB segment. No relocations. */
/* Linked as ELF, so that the link can drop every function a program does
   not call; the build then copies the loaded bytes out as the executable. */
OUTPUT_FORMAT(elf32-i386)
ENTRY(_start)

kHeaderBytes = 32;
kImageStart = 0x100;
kStackTop = 0xFFFC;
/* What the search and the deepest calls take: the maker's deepest run,
   filled and measured when it was one file, took 5.7 KiB; since patterns
   must be found once it takes more than 7 KiB (with 7.5 KiB of room it ran
   into the data), so 8 KiB are kept. A program whose calls go less deep
   says so with --defsym (PATCHSET.EXE). */
kStackBytes = DEFINED(kSmallStack) ? kSmallStack : 0x2000;

SECTIONS
{
  .header 0 : AT(0)
  {
    SHORT(0x5A4D)                                  /* "MZ" */
    SHORT(fileBytes % 512)                         /* bytes in the last page */
    SHORT((fileBytes + 511) / 512)                 /* 512-byte pages */
    SHORT(0)                                       /* relocations */
    SHORT(kHeaderBytes / 16)                       /* header paragraphs */
    SHORT(extraParagraphs)                         /* memory needed beyond */
    SHORT(extraParagraphs)                         /* and no more */
    SHORT(0xFFF0)                                  /* SS */
    SHORT(kStackTop)                               /* SP */
    SHORT(0)                                       /* checksum, set after */
    SHORT(kImageStart)                             /* IP */
    SHORT(0xFFF0)                                  /* CS */
    SHORT(28)                                      /* relocation table */
    SHORT(0)                                       /* overlay */
    LONG(0)
  }

  .image kImageStart : AT(kHeaderBytes)
  {
    *(.start)
    *(.text .text.*)
    *(.rodata .rodata.*)
    *(.data .data.*)
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
    . = ALIGN(2);
  }
  imageEnd = .;

  .bss (NOLOAD) :
  {
    __bss_start = .;
    *(.bss .bss.* COMMON)
    . = ALIGN(2);
    __bss_end = .;
  }

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) }
}

/* The command tail that DOS leaves in the PSP: a length, then the text. */
dos_command_tail = 0x80;

fileBytes = kHeaderBytes + imageEnd - kImageStart;
extraParagraphs = (0x10000 - imageEnd + 15) / 16;

ASSERT(__bss_end + kStackBytes <= kStackTop,
       "the program's code, data and stack do not fit one 64 KiB segment")
