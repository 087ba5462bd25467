/* The static quodlet's Roughtime code and data, and the libraries only it
   calls (Jansson, Nettle's public-key half, GMP), gathered after the rest of
   the program's code and read-only data. The kernel maps a static
   program's code in whole runs of pages around each one a run touches; kept
   together at one end, away from the code every run executes, these are
   never touched by a run that asks no Roughtime, so they cost it no memory.
   Only placement: the default script stays in force for everything else,
   and each archive still comes whole from the system as it is. */
SECTIONS
{
  .text.roughtime :
  {
    *libquodlet_roughtime.a:*(.text .text.*)
    *libjansson.a:*(.text .text.*)
    *libhogweed.a:*(.text .text.*)
    *libgmp.a:*(.text .text.*)
  }
}
INSERT AFTER .text;
SECTIONS
{
  .rodata.roughtime :
  {
    *libquodlet_roughtime.a:*(.rodata .rodata.*)
    *libjansson.a:*(.rodata .rodata.*)
    *libhogweed.a:*(.rodata .rodata.*)
    *libgmp.a:*(.rodata .rodata.*)
  }
}
INSERT AFTER .rodata;
