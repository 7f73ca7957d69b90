// The module lists of the program: the two module groups in their start order, and what each
// module registers with the floors below it as it is created.
#pragma once

// The steps of the process set-up that modules above the base floor provide (the media library's
// write-behind output and allocation hooks); called before sys_init_process.
void sys_register_process_steps();
void sys_create_module_group1();
void sys_create_module_group2();
// Tests bring the chain up without the module threads.
void sys_set_module_groups_enabled(bool bEnabled);
