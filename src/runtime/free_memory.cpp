// Freed heap memory back to the system; see free_memory.hpp.
#include "runtime/free_memory.hpp"

#include <malloc.h>

namespace orvex::runtime {

void return_free_memory() {
  // Trims every arena and releases the whole free pages inside them, not only their tops.
  ::malloc_trim(0);
}

}  // namespace orvex::runtime
