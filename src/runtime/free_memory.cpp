// Freed heap memory back to the system; see free_memory.hpp.
#include "runtime/free_memory.hpp"

#include <malloc.h>

namespace orvex::runtime {

void keep_large_blocks_mapped() {
  // Setting the threshold also turns its dynamic adjustment off.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
}

void return_free_memory() { ::malloc_trim(0); }

}  // namespace orvex::runtime
