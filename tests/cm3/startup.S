/* Start-up of the library results program on mps2-an385 (Cortex-M3): vector
   table, reset entry, semihosting call, and exit with main's status. */
    .syntax unified
    .cpu cortex-m3
    .thumb

    .section .vectors, "a", %progbits
    .align 2
    .global vector_table
vector_table:
    .word _stack_top
    .word Reset_Handler
    .word Fault_Handler         /* NMI */
    .word Fault_Handler         /* hard fault */
    .word Fault_Handler         /* memory management */
    .word Fault_Handler         /* bus fault */
    .word Fault_Handler         /* usage fault */
    .word 0, 0, 0, 0
    .word Fault_Handler         /* SVC */
    .word Fault_Handler         /* debug monitor */
    .word 0
    .word Fault_Handler         /* PendSV */
    .word Fault_Handler         /* SysTick */

    .text

/* .data from its load image, .bss cleared, constructors, main, then exit
   with main's result. */
    .thumb_func
    .global Reset_Handler
    .type Reset_Handler, %function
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
    b exit_with_status

/* Any exception: a line saying so, then exit status 3. Output still in the
   program's buffer is lost; the missing end line marks the run incomplete. */
    .thumb_func
    .type Fault_Handler, %function
Fault_Handler:
    movs r0, #0x04              /* SYS_WRITE0 */
    ldr r1, =fault_text
    bkpt 0xab
    movs r0, #3
    b exit_with_status

/* SYS_EXIT_EXTENDED with ADP_Stopped_ApplicationExit and the status in r0;
   the host's exit status is the status. */
    .thumb_func
    .type exit_with_status, %function
exit_with_status:
    ldr r1, =0x20026
    push {r0}
    push {r1}
    mov r1, sp
    movs r0, #0x20
    bkpt 0xab
7:  b 7b

/* uint32_t semihost_call(uint32_t op, const void* arg) */
    .thumb_func
    .global semihost_call
    .type semihost_call, %function
semihost_call:
    bkpt 0xab
    bx lr

    .section .rodata
fault_text:
    .asciz "\nFAULT: exception on the Cortex-M3\n"
