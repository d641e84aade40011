/* The bootloader of the bootloader and application pair: the start of
   flash, below the application at 0x08006000; it keeps to 8 KiB. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 8K
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

INCLUDE stm32f1_sections.ld
