/*
 * Maps the video kit's contiguous-memory calls onto the kit memory allocator, counting one CMEM
 * error for each allocation, address translation or free that fails.
 */
#include "cmem.h"

#include "kit_mem.h"

int CMEM_init() { return 0; }

void* CMEM_alloc(std::size_t nSize, const CMEM_AllocParams* pPrm) {
    // A missing parameter block and a zero alignment both mean 32.
    const std::size_t nAlign = pPrm != nullptr && pPrm->nAlignment != 0 ? pPrm->nAlignment : 32;
    std::uint8_t* p = kitmem_alloc(nSize, nAlign, true, nullptr);
    if (p == nullptr) kitmem_count_cmem_error();
    return p;
}

std::uint32_t CMEM_getPhys(const void* pVirt) {
    const std::uint32_t nPhys = kitmem_virt_to_phys(pVirt);
    if (nPhys == 0) kitmem_count_cmem_error();
    return nPhys;
}

int CMEM_free(void* pVirt, const CMEM_AllocParams* /*pPrm*/) {
    if (kitmem_free(pVirt)) return 0;
    kitmem_count_cmem_error();
    return -1;
}
