/* Sections of every image for the STM32F103C8, after the memory layout
   (regions FLASH and RAM) that includes this file: vector table, code,
   constants, unwind index, constructor tables, then the initial image of
   .data in FLASH; .data, .bss, a reserved heap and the main stack in RAM.
   __velkor_version is the word the vector table keeps in its first reserved
   slot: the image's version, 0 unless the build sets it. */

PROVIDE(__velkor_version = 0);

__stack_size = 1024;
__heap_size  = 512;

_estack = ORIGIN(RAM) + LENGTH(RAM);

SECTIONS
{
    .isr_vector :
    {
        KEEP(*(.isr_vector))
    } > FLASH

    .text :
    {
        . = ALIGN(4);
        *(.text .text.* .gnu.linkonce.t.*)
        *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
        KEEP(*(.init))
        KEEP(*(.fini))
        . = ALIGN(4);
    } > FLASH

    .rodata :
    {
        . = ALIGN(4);
        *(.rodata .rodata.* .gnu.linkonce.r.*)
        . = ALIGN(4);
    } > FLASH

    .ARM.extab :
    {
        *(.ARM.extab* .gnu.linkonce.armextab.*)
    } > FLASH

    .ARM.exidx :
    {
        __exidx_start = .;
        *(.ARM.exidx* .gnu.linkonce.armexidx.*)
        __exidx_end = .;
    } > FLASH

    /* Constructor tables, run by the reset entry before main. */
    .preinit_array :
    {
        . = ALIGN(4);
        __preinit_array_start = .;
        KEEP(*(.preinit_array*))
        __preinit_array_end = .;
    } > FLASH

    .init_array :
    {
        __init_array_start = .;
        KEEP(*(SORT(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
    } > FLASH

    .fini_array :
    {
        __fini_array_start = .;
        KEEP(*(SORT(.fini_array.*)))
        KEEP(*(.fini_array))
        __fini_array_end = .;
    } > FLASH

    /* Initialised variables: run in RAM, loaded from flash by the reset entry. */
    .data : ALIGN(4)
    {
        _sdata = .;
        *(.data .data.* .gnu.linkonce.d.*)
        . = ALIGN(4);
        _edata = .;
    } > RAM AT > FLASH
    _sidata = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        _sbss = .;
        __bss_start__ = .;
        *(.bss .bss.* .gnu.linkonce.b.* COMMON)
        . = ALIGN(4);
        _ebss = .;
        __bss_end__ = .;
    } > RAM

    /* Room kept free above .bss: the reserved heap (nothing allocates) and
       the main stack. The stack pointer starts at the top of RAM, so the
       stack has at least __stack_size bytes and also any RAM left between. */
    .heap (NOLOAD) : ALIGN(8)
    {
        __heap_start = .;
        end = .;
        _end = .;
        . += __heap_size;
        __heap_end = .;
    } > RAM

    .stack (NOLOAD) : ALIGN(8)
    {
        __stack_limit = .;
        . += __stack_size;
    } > RAM

    .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(ADDR(.isr_vector) == ORIGIN(FLASH),
       "the vector table must open the flash image")
ASSERT(LOADADDR(.data) + SIZEOF(.data) <= ORIGIN(FLASH) + LENGTH(FLASH),
       "flash overflow: code, constants and the .data image exceed 64 KiB")
ASSERT(__stack_limit + __stack_size <= _estack,
       "RAM overflow: .data, .bss, heap and main stack exceed 20 KiB")

/* Peripheral register blocks at their addresses on the chip. */
periph_tim2   = 0x40000000;
periph_tim3   = 0x40000400;
periph_tim4   = 0x40000800;
periph_rtc    = 0x40002800;
periph_usart2 = 0x40004400;
periph_can1   = 0x40006400;
periph_bkp    = 0x40006C00;
periph_pwr    = 0x40007000;
periph_afio   = 0x40010000;
periph_exti   = 0x40010400;
periph_gpioa  = 0x40010800;
periph_gpiob  = 0x40010C00;
periph_gpiod  = 0x40011400;
periph_adc1   = 0x40012400;
periph_tim1   = 0x40012C00;
periph_spi1   = 0x40013000;
periph_dma1   = 0x40020000;
periph_rcc    = 0x40021000;
periph_flash  = 0x40022000;

/* Cortex-M3 system control space. */
core_systick  = 0xE000E010;
core_nvic     = 0xE000E100;
core_scb      = 0xE000ED00;
