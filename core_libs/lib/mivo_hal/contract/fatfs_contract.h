// What the FAT volume contract test needs from a backend's test code besides the
// seam itself. Every target that implements mivo_hal_fatfs.h links
// fatfs_contract_test.cpp into a test program with these two.
#pragma once

// A card whose two volumes hold empty file systems, not yet brought up: the test
// calls fat_disk_init and mounts them itself.
void fat_contract_insert_blank_card(void);
// Takes the card away again; nothing of it is left for the next test.
void fat_contract_remove_card(void);
