/*
 * Starts the bits-in and USB camera threads; -1 if either failed.
 */
#include "file_bits.h"

#include "file_bits_in.h"
#include "file_bits_uvc.h"

int File_bitsWriteCreate() {
    const int nIn = file_bits_in_create();
    const int nUvc = file_bits_uvc_create();
    return (nIn != 0 || nUvc != 0) ? -1 : 0;
}
