// The module lists of the program: the two module groups in their start order, and what each
// module registers with the floors below it as it is created.
#pragma once

// The steps of the process set-up that modules above the base floor provide (the media library's
// write-behind output and allocation hooks); called before sys_init_process. Never fails.
void sys_register_process_steps();
// With false the module groups create no module (group 1 still registers its services), so
// tests bring the chain up without the module threads; true (the default) creates them.
void sys_set_module_groups_enabled(bool bEnabled);
