#pragma once
// Giving freed heap memory back to the system. glibc keeps what the program frees in its
// arenas (one per group of threads) for later allocations, and only the top of an arena
// goes back by itself: after a large working set is freed (a replay ring, an encoder's
// frames), most of it stays resident until it is handed back here.
//
// Any thread; it takes each arena's lock in turn, so call it where a pause of a few
// milliseconds does not matter (after a stop, on the blocking pool).
namespace orvex::runtime {

void return_free_memory();

}  // namespace orvex::runtime
