// The module lists of the program: the two module groups in their start order, and what each
// module registers with the floors below it as it is created.
#pragma once

void sys_create_module_group1();
void sys_create_module_group2();
// Tests bring the chain up without the module threads.
void sys_set_module_groups_enabled(bool bEnabled);
