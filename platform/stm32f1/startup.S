/* Start-up of the STM32F103 (Cortex-M3): the vector table at the start of
   flash and the reset entry that prepares memory for the C++ code.

   Every exception and interrupt has a weak name bound to Default_Handler, so
   the firmware's own handler of the same name takes its slot at link time.
   Default_Handler parks the core in a loop: an interrupt nobody handles is a
   firmware fault and a debugger finds it there. */
    .syntax unified
    .cpu cortex-m3
    .thumb

/* Slot n of the table holds handler `name`, a weak alias of Default_Handler. */
    .macro vector name
    .weak \name
    .thumb_set \name, Default_Handler
    .word \name
    .endm

    .section .isr_vector, "a", %progbits
    .align 2
    .global vector_table
    .type vector_table, %object
vector_table:
    .word _estack                       /* initial main stack pointer */
    .word Reset_Handler
    vector NMI_Handler
    vector HardFault_Handler
    vector MemManage_Handler
    vector BusFault_Handler
    vector UsageFault_Handler
    .word __velkor_version              /* reserved: the image's version */
    .word 0, 0, 0                       /* reserved */
    vector SVC_Handler
    vector DebugMon_Handler
    .word 0                             /* reserved */
    vector PendSV_Handler
    vector SysTick_Handler
    /* Interrupts 0 to 42 of the medium-density STM32F103. */
    vector WWDG_IRQHandler              /* 0  window watchdog */
    vector PVD_IRQHandler               /* 1  supply voltage detector */
    vector TAMPER_IRQHandler            /* 2  tamper pin */
    vector RTC_IRQHandler               /* 3  RTC second and overflow */
    vector FLASH_IRQHandler             /* 4  flash interface */
    vector RCC_IRQHandler               /* 5  clock controller */
    vector EXTI0_IRQHandler             /* 6  */
    vector EXTI1_IRQHandler             /* 7  */
    vector EXTI2_IRQHandler             /* 8  */
    vector EXTI3_IRQHandler             /* 9  */
    vector EXTI4_IRQHandler             /* 10 */
    vector DMA1_Channel1_IRQHandler     /* 11 */
    vector DMA1_Channel2_IRQHandler     /* 12 */
    vector DMA1_Channel3_IRQHandler     /* 13 */
    vector DMA1_Channel4_IRQHandler     /* 14 */
    vector DMA1_Channel5_IRQHandler     /* 15 */
    vector DMA1_Channel6_IRQHandler     /* 16 USART2 receive DMA */
    vector DMA1_Channel7_IRQHandler     /* 17 */
    vector ADC1_2_IRQHandler            /* 18 */
    vector USB_HP_CAN1_TX_IRQHandler    /* 19 USB high priority / CAN transmit */
    vector USB_LP_CAN1_RX0_IRQHandler   /* 20 USB low priority / CAN FIFO 0 */
    vector CAN1_RX1_IRQHandler          /* 21 CAN FIFO 1 */
    vector CAN1_SCE_IRQHandler          /* 22 CAN status change and error */
    vector EXTI9_5_IRQHandler           /* 23 */
    vector TIM1_BRK_IRQHandler          /* 24 */
    vector TIM1_UP_IRQHandler           /* 25 */
    vector TIM1_TRG_COM_IRQHandler      /* 26 */
    vector TIM1_CC_IRQHandler           /* 27 step pulse compare */
    vector TIM2_IRQHandler              /* 28 */
    vector TIM3_IRQHandler              /* 29 */
    vector TIM4_IRQHandler              /* 30 */
    vector I2C1_EV_IRQHandler           /* 31 */
    vector I2C1_ER_IRQHandler           /* 32 */
    vector I2C2_EV_IRQHandler           /* 33 */
    vector I2C2_ER_IRQHandler           /* 34 */
    vector SPI1_IRQHandler              /* 35 */
    vector SPI2_IRQHandler              /* 36 */
    vector USART1_IRQHandler            /* 37 */
    vector USART2_IRQHandler            /* 38 */
    vector USART3_IRQHandler            /* 39 */
    vector EXTI15_10_IRQHandler         /* 40 */
    vector RTCAlarm_IRQHandler          /* 41 RTC alarm through EXTI 17 */
    vector USBWakeUp_IRQHandler         /* 42 USB wake-up through EXTI 18 */
    /* Interrupts 43 to 59 exist only on the larger members of the family;
       the slots stay filled so a stray one still lands in Default_Handler. */
    .rept 59 - 43 + 1
    .word Default_Handler
    .endr
    .size vector_table, . - vector_table

    .section .text.Reset_Handler, "ax", %progbits
    .align 1

/* The core has loaded SP from the table. Point VTOR at this table, copy
   .data from its image in flash, clear .bss, run the static constructors,
   then main. */
    .global Reset_Handler
    .type Reset_Handler, %function
    .thumb_func
Reset_Handler:
    /* Started by the serial bootloader's Go command, address 0 still maps
       the system memory; interrupts must come here all the same. */
    ldr r0, =0xE000ED08                 /* VTOR */
    ldr r1, =vector_table
    str r1, [r0]

    ldr r0, =_sdata
    ldr r1, =_edata
    ldr r2, =_sidata
1:  cmp r0, r1
    bhs 2f
    ldr r3, [r2], #4
    str r3, [r0], #4
    b 1b

2:  ldr r0, =_sbss
    ldr r1, =_ebss
    movs r3, #0
3:  cmp r0, r1
    bhs 4f
    str r3, [r0], #4
    b 3b

    /* Constructor tables: each entry a function to call, in order. r4 and
       r5 survive the calls. */
4:  ldr r4, =__preinit_array_start
    ldr r5, =__preinit_array_end
    bl run_table
    ldr r4, =__init_array_start
    ldr r5, =__init_array_end
    bl run_table

    bl main
    /* main never returns; if it does, stay here rather than run off. */
5:  b 5b
    .size Reset_Handler, . - Reset_Handler
    .pool

/* Calls each function pointer from r4 up to r5. */
    .type run_table, %function
    .thumb_func
run_table:
    push {r4, lr}
1:  cmp r4, r5
    bhs 2f
    ldr r3, [r4], #4
    blx r3
    b 1b
2:  pop {r4, pc}
    .size run_table, . - run_table

    .section .text.Default_Handler, "ax", %progbits
    .align 1
    .global Default_Handler
    .type Default_Handler, %function
    .thumb_func
Default_Handler:
    b Default_Handler
    .size Default_Handler, . - Default_Handler
