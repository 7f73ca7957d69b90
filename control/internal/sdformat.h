// SD-card partitioning and FAT format: one primary FAT32-typed partition that spans the card's
// whole cylinders, then a FAT12, FAT16 or FAT32 file system on it as the FAT specification
// defines it. Runs on the controller thread for a card-format command.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

// Progress codes passed to the callback (errors are negative).
using SdformatProgress = void (*)(int nCode);

inline constexpr int SDFORMAT_SECTOR = 512;
inline constexpr std::uint8_t SDFORMAT_MEDIA = 0xF8;
inline constexpr std::uint8_t SDFORMAT_PART_TYPE = 0x0B;

// 0, 1 when "/dev/mmcblk0" does not open, 2 when its first sector cannot be read.
int sdformat_open_disk(SdformatProgress pCb);
// Builds the table in the MBR image; 0, or 5 when the card is smaller than one cylinder.
int sdformat_make_partition(SdformatProgress pCb);
// Writes the MBR and has the kernel re-read the table; 0, or 4 on a failed write.
int sdformat_write_table(SdformatProgress pCb);
// Formats "/dev/mmcblk0p1": 0; 1 open failure; 2 status failure; 3 whole-disk device; 4 a failed
// seek or short write; 5 no valid layout or no memory; 7 mounted or empty partition.
int sdformat_mkfs(SdformatProgress pCb);

// Support.
void sdformat_get_geometry(int fd);
void sdformat_reread_table();
void sdformat_mark_fat_entry(std::uint8_t* pFat, int nIndex, std::uint32_t nValue);
int sdformat_get_sector_size(int fd);
std::uint64_t sdformat_get_size_bytes(int fd);
std::uint64_t sdformat_get_size_sectors(int fd);
int sdformat_has_signature(const std::uint8_t* pSector);
std::uint32_t sdformat_get_start(const std::uint8_t* pEntry);
std::uint32_t sdformat_get_length(const std::uint8_t* pEntry);
void sdformat_update_units();
void sdformat_sync_close(int bClose);
std::uint64_t sdformat_cdiv(std::uint64_t a, std::uint64_t b);

// What the last runs decided (tests and diagnostics).
struct SdformatGeometry {
    int nHeads;
    int nSectors;
    std::int64_t nCylinders;
    std::uint64_t nTotalSectors;
};
struct SdformatLayout {
    int nFatBits;
    int nSectorsPerCluster;
    int nReserved;
    int nRootEntries;
    std::uint32_t nFatLength;
    std::uint32_t nClusters;
    std::uint32_t nTotalSectors;
    std::uint32_t nVolumeId;
};
SdformatLayout sdformat_get_layout();
// The layout choice alone, for a partition of nBlocks KiB (no device touched); 0 when a valid
// layout was found, else 5.
int sdformat_choose_layout(std::uint64_t nBlocks, SdformatLayout* pOut);
// The boot sector of a file system with layout l (its volume id included) on a device of
// nSectorSize-byte sectors (at least 512) with the given heads and sectors per track: one
// sector's bytes. Touches no device.
std::vector<std::uint8_t> sdformat_build_boot_sector(const SdformatLayout& l, int nSectorSize, int nHeads, int nTrack);
// The sector that holds a FAT32 layout's backup boot sector; 0 for none (and for FAT12/16).
int sdformat_backup_boot_sector(const SdformatLayout& l);
