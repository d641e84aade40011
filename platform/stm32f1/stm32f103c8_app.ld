/* The application of the bootloader and application pair: linked at
   0x08006000, after the bootloader's 24 KiB, up to the trailer the
   bootloader checks in the last 16 bytes of flash (length, CRC-32 and
   version of the image). The reset entry points the vector table base at
   this image's own table. */

ENTRY(Reset_Handler)

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x08006000, LENGTH = 40K - 16
    RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

INCLUDE stm32f1_sections.ld
