// Contiguous memory of the simulated board: host storage with made-up 32-bit physical
// addresses, shared by CMEM, the link buffers and the DMA checks.
#pragma once

#include <cstddef>
#include <cstdint>

// Allocates nSize bytes (zeroed when bZero) aligned to nAlign on both sides; nullptr when the
// physical range is exhausted. Blocks are kept 4 KiB apart in physical space so that an
// overrun never lands in a neighbour.
std::uint8_t* kitmem_alloc(std::size_t nSize, std::size_t nAlign, bool bZero, std::uint32_t* pPhys);
// false when pVirt is not the start of a block.
bool kitmem_free(const void* pVirt);
// Physical address of a byte inside a block, 0 when it is in none.
std::uint32_t kitmem_virt_to_phys(const void* pVirt);
// Host address of [nPhys, nPhys + nSize) when that lies wholly inside one block.
std::uint8_t* kitmem_phys_to_virt(std::uint32_t nPhys, std::size_t nSize);
// Drops every block.
void kitmem_reset();

// Counters kept by CMEM and DMA, read into KitStats.
void kitmem_count_cmem_error();
void kitmem_count_dma_error();
std::uint64_t kitmem_cmem_errors();
std::uint64_t kitmem_dma_errors();
