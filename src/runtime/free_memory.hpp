#pragma once
// Giving freed heap memory back to the system. glibc keeps what the program frees in its
// arenas (one per group of threads) for later allocations, and only the top of an arena
// goes back by itself: after a large working set is freed (a replay ring, an encoder's
// frames), most of it stays resident until it is handed back here.
//
// Any thread; it takes each arena's lock in turn, so call it where a pause of a few
// milliseconds does not matter (after a stop, on the blocking pool).
namespace orvex::runtime {

// Blocks of 256 KiB and more (an encoder's frames, the largest payloads) get a mapping of
// their own, unmapped when freed. Left to itself glibc raises that threshold after the first
// such block is freed and puts the later ones into the arenas, where they fragment them and
// the floor climbs run after run. Idempotent; call it before the first large working set.
void keep_large_blocks_mapped();

// Trims every arena and releases the whole free pages inside them, not only their tops.
void return_free_memory();

}  // namespace orvex::runtime
