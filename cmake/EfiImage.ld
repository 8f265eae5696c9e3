/* Layout of every UEFI image before Elf2Pe turns it into PE32+. Addresses are image-relative
   (image base 0) and equal the PE RVAs: page 0 holds the PE headers, then one 4 KiB-aligned
   loadable segment each for code, read-only data and read-write data (bss at its end). The
   dynamic-linking tables come last in a segment that is not loaded: Elf2Pe reads the
   relocations from them and the PE image leaves them out. */
PHDRS
{
  text PT_LOAD FLAGS(5);
  rdata PT_LOAD FLAGS(4);
  data PT_LOAD FLAGS(6);
  linkinfo PT_NULL FLAGS(4);
  dynamic PT_DYNAMIC FLAGS(4);
}

SECTIONS
{
  . = 0x1000;
  .text : ALIGN(0x1000) { *(.text.entry) *(.text .text.*) } :text

  . = ALIGN(0x1000);
  .rdata : ALIGN(0x1000) { *(.rodata .rodata.*) } :rdata

  . = ALIGN(0x1000);
  .data : ALIGN(0x1000) { *(.data .data.*) *(.data.rel.ro .data.rel.ro.*) } :data
  .got : { *(.got) *(.got.plt) } :data
  .init_array : { KEEP(*(.init_array .init_array.* .ctors .ctors.*)) } :data
  .bss : { *(.bss .bss.*) *(COMMON) } :data

  . = ALIGN(0x1000);
  .rela.dyn : ALIGN(0x1000) { *(.rela.dyn) } :linkinfo
  .rela.plt : { *(.rela.plt) } :linkinfo
  .dynsym : { *(.dynsym) } :linkinfo
  .dynstr : { *(.dynstr) } :linkinfo
  .hash : { *(.hash) } :linkinfo
  .gnu.hash : { *(.gnu.hash) } :linkinfo
  .dynamic : { *(.dynamic) } :linkinfo :dynamic

  /DISCARD/ : { *(.interp) *(.note .note.*) *(.comment) *(.eh_frame .eh_frame_hdr) }
}

ASSERT(SIZEOF(.init_array) == 0, "images must not have global constructors");
