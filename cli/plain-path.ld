/* Put the start-up and exit stubs and the call stubs into libc before the
   text instead of after it: every run touches them, and beside the plain
   path's functions (placed first by plain-path.order) they share its pages
   rather than mapping a window of cold code at the far end. */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : { *(.plt) *(.iplt) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
} INSERT BEFORE .text;
