/* Start-up for the instruction-count bench on mps2-an385 (Cortex-M3):
   vector table in the STM32F103 order, reset entry, semihosting calls and
   the reference loops that check the counting. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a", %progbits
    .align 2
    .global vector_table
vector_table:
    .word _stack_top
    .word Reset_Handler
    .word NMI_Handler
    .word HardFault_Handler
    .word MemManage_Handler
    .word BusFault_Handler
    .word UsageFault_Handler
    .word 0, 0, 0, 0
    .word SVC_Handler
    .word DebugMon_Handler
    .word 0
    .word PendSV_Handler
    .word SysTick_Handler
    /* IRQ 0..42 */
    .word Default_Handler       /* 0  window watchdog */
    .word Default_Handler       /* 1  PVD */
    .word Default_Handler       /* 2  tamper */
    .word Default_Handler       /* 3  RTC */
    .word Default_Handler       /* 4  flash */
    .word Default_Handler       /* 5  RCC */
    .word Default_Handler       /* 6  EXTI0 */
    .word Default_Handler       /* 7  EXTI1 */
    .word Default_Handler       /* 8  EXTI2 */
    .word Default_Handler       /* 9  EXTI3 */
    .word Default_Handler       /* 10 EXTI4 */
    .word Default_Handler       /* 11 DMA1 channel 1 */
    .word Default_Handler       /* 12 DMA1 channel 2 */
    .word Default_Handler       /* 13 DMA1 channel 3 */
    .word Default_Handler       /* 14 DMA1 channel 4 */
    .word Default_Handler       /* 15 DMA1 channel 5 */
    .word DMA1_Channel6_IRQHandler   /* 16 */
    .word Default_Handler       /* 17 DMA1 channel 7 */
    .word Default_Handler       /* 18 ADC1/2 */
    .word Default_Handler       /* 19 CAN transmit */
    .word USB_LP_CAN1_RX0_IRQHandler /* 20 */
    .word CAN1_RX1_IRQHandler        /* 21 */
    .word Default_Handler       /* 22 CAN status change */
    .word EXTI9_5_IRQHandler         /* 23 */
    .word Default_Handler       /* 24 TIM1 break */
    .word Default_Handler       /* 25 TIM1 update */
    .word Default_Handler       /* 26 TIM1 trigger */
    .word TIM1_CC_IRQHandler         /* 27 */
    .word TIM2_IRQHandler            /* 28 */
    .word Default_Handler       /* 29 TIM3 */
    .word TIM4_IRQHandler            /* 30 */
    .word Default_Handler       /* 31 I2C1 event */
    .word Default_Handler       /* 32 I2C1 error */
    .word Default_Handler       /* 33 I2C2 event */
    .word Default_Handler       /* 34 I2C2 error */
    .word Default_Handler       /* 35 SPI1 */
    .word Default_Handler       /* 36 SPI2 */
    .word Default_Handler       /* 37 USART1 */
    .word USART2_IRQHandler          /* 38 */
    .word Default_Handler       /* 39 USART3 */
    .word EXTI15_10_IRQHandler       /* 40 */
    .word Default_Handler       /* 41 RTC alarm */
    .word Default_Handler       /* 42 USB wake-up */

    .text

/* .data from its load image, .bss cleared, constructors, main, then exit
   with main's result. */
    .thumb_func
    .global Reset_Handler
Reset_Handler:
    ldr r0, =_data_start
    ldr r1, =_data_end
    ldr r2, =_data_load
1:  cmp r0, r1
    bhs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b
2:  ldr r0, =_bss_start
    ldr r1, =_bss_end
    movs r2, #0
3:  cmp r0, r1
    bhs 4f
    str r2, [r0], #4
    b 3b
4:  ldr r4, =__init_array_start
    ldr r5, =__init_array_end
5:  cmp r4, r5
    bhs 6f
    ldr r3, [r4], #4
    blx r3
    b 5b
6:  bl main
    bl bench_exit
7:  b 7b

    .thumb_func
    .weak Default_Handler
Default_Handler:
    movs r0, #0
    bl bench_exit
    b Default_Handler

/* uint32_t bench_semihost(uint32_t op, const void* arg) */
    .thumb_func
    .global bench_semihost
bench_semihost:
    bkpt 0xab
    bx lr

/* Reference loops of known length for the counting check, each called like
   a handler: 1 + 2 * 100 + 1 = 202 and 2 + 7 * 100 + 1 = 703 instructions
   (the second runs a two-way IT block, whose failed half counts too, and a
   call to a leaf, which leaves the flags of the subtraction alone). */
    .thumb_func
    .global bench_loop_202
bench_loop_202:
    movs r0, #100
1:  subs r0, #1
    bne 1b
    bx lr

    .thumb_func
    .global bench_loop_703
bench_loop_703:
    push {r4, lr}
    movs r4, #100
1:  subs r4, #1
    ite ne
    addne r1, #1
    addeq r1, #2
    bl bench_leaf
    bne 1b
    pop {r4, pc}

    .thumb_func
bench_leaf:
    bx lr
