/* Memory layout of the STM32F103C8: 64 KiB of flash at 0x08000000 (the core
   fetches its vector table from there after reset, through the alias at 0)
   and 20 KiB of SRAM at 0x20000000.

   Flash: vector table, code, constants, unwind index, constructor tables,
   then the initial image of .data. RAM: .data, .bss, then room reserved for
   a heap (nothing allocates; it only keeps room) and the main stack, which
   grows down from _estack at the top of RAM. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

INCLUDE stm32f1_sections.ld
