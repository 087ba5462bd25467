/* What a plain run executes, gathered at the front of the program: the
   start-up, exit and call stubs into libc, the start-up code, main and the
   constructors, the engine's own functions (but the NTS key exchange, its
   packets and the TLS library, and what only a run with a state folder, a
   retry or a clock change runs) with the NTS entry checks every run passes
   (each server argument, the side-by-side key exchanges, the kept cookies), the CPU probe of Nettle's constructor and the string
   destructor. Placed before the read-only data (whose front holds the plain
   path's texts and tables) and in one segment with it (--no-rosegment), all
   of it lies in the program's first 64 KiB, one window of the kernel's
   fault-around, instead of three windows of mostly cold code. */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : { *(.plt) *(.iplt) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
  .text.plain : {
    *crt1.o(.text) *crtbeginS.o(.text)
    *(.text.startup .text.startup.*)
    *(EXCLUDE_FILE(*nts_* *tls_library* *state_folder* *kept_floor* *kernel_status* *boot_retry*) .text._ZN7quodlet*)
    *(.text._ZN7quodlet17state_folder_open* .text._ZN7quodlet18state_folder_close*)
    *(.text._ZN7quodlet20state_folder_is_open*)
    *(.text._ZN7quodlet16boot_retry_start* .text._ZN7quodlet15load_kept_floor*)
    *(.text._ZN7quodlet16parse_nts_server* .text._ZN7quodlet18resolve_nts_server*)
    *(.text._ZN7quodlet17exchange_nts_keys* .text._ZN7quodlet16keep_nts_cookies*)
    *(.text._ZN7quodlet12_GLOBAL__N_112pending_list*)
    *cpuid.o(.text)
    *(.text._ZNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEED2Ev)
  }
  /* the small constants of the arithmetic, which would otherwise come last,
     behind the NTS exchange's tables */
  .rodata.plain : { *(.rodata.cst*) }
} INSERT BEFORE .rodata;
