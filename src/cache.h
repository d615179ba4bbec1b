// Least-recently-used cache of kernel matrix columns.
//
// Holds, for each of l columns, a prefix of the column as floats, under a
// budget fixed at construction (never less than two full columns). A longer
// request keeps the cached prefix and grows it in place; the caller fills
// the new entries. Eviction takes whole columns from the least recently used
// end. The cache knows nothing of kernels and is used by one thread.
//
// A swap of positions exchanges the two columns at once and the two entries
// of every other column when it is next asked for: the swaps wait in a log
// that a column replays from where it last stood (a column too short to
// hold the later of the two positions but holding the earlier goes then).
// Replaying touches one column, which is about to be read anyway, where
// exchanging at once touched every cached column, two cache misses each.
//
// Column memory can pass from one cache to the next on a thread: while a
// CacheMemoryReuse lives there, caches made on the thread keep each column
// in a block of a standard size (its length rounded up by at most 1/32,
// charged to the budget in full), a cache that goes leaves its blocks to
// the next one, and a cache takes a left block of the size it needs before
// asking for fresh memory. A fresh page costs a page fault (the operating
// system zeroes and accounts it), as much as the arithmetic of a column of
// a low-dimensional problem; sub-problems solved one after another (the
// class pairs of a model, the folds of a cross-validation) reuse the pages
// instead. The blocks left over and the memory of the cache that takes from
// them stay within that cache's budget together; they are released when the
// thread's outermost CacheMemoryReuse goes. Which columns stay cached
// changes, never their values.
//
// When the budget holds all l full columns nothing is ever evicted for
// room. For a small matrix (at most WHOLE_MATRIX_ELEMENTS floats, 4 MB) the
// columns are then slots of l floats in one block instead, handed
// out in the order columns are first requested: a small problem then
// touches only the pages its columns fill, makes one allocation instead of
// one per column, and gives its memory back in one piece (which malloc
// keeps for the next problem of that size instead of returning it to the
// system and taking the page faults again). Such a cache takes no blocks
// from a CacheMemoryReuse and leaves it none; what is kept there is trimmed
// so that it and the one block stay within the budget together.
#ifndef SVMKIT_CACHE_H
#define SVMKIT_CACHE_H

#include <utility>
#include <vector>

namespace svmkit {

class CacheMemoryReuse {
public:
    CacheMemoryReuse();
    ~CacheMemoryReuse();
    CacheMemoryReuse(const CacheMemoryReuse &) = delete;
    CacheMemoryReuse &operator=(const CacheMemoryReuse &) = delete;

    // The capacity of the block for len floats: len rounded up to a number
    // m * 2^e with 32 <= m <= 64 (len itself below 64; at most INT_MAX).
    static int block_capacity(int len);
    // Floats in the blocks left for the next cache.
    long kept_elements() const;

private:
    friend class Cache;
    struct Block {
        float *data;
        int capacity;
    };
    bool outermost;
    std::vector<Block> kept;  // by ascending capacity

    // The thread's outermost live object, or null.
    static CacheMemoryReuse *current();
    void keep(std::vector<Block> &blocks);
    // Frees the smallest blocks until at most `elements` floats are kept.
    void trim(long elements);
    // A block of `capacity` floats: a kept one of that size, else fresh
    // memory, for which as much kept memory is freed first. Null when there
    // is no memory.
    float *take(int capacity);
};

class Cache {
public:
    // The largest matrix held in one block of slots, in floats.
    static const long WHOLE_MATRIX_ELEMENTS = 1L << 20;

    // l columns; budget in bytes.
    Cache(int l, long budget);
    ~Cache();
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // Points *data at column `index` with room for len entries and returns
    // how many leading entries already hold values (len when all do).
    // Throws std::bad_alloc when there is no memory for the column, which
    // then holds what it held before.
    int get_data(int index, float **data, int len);
    // The leading entries of column `index` that get_data would find held
    // now; changes nothing (not even the column's place in the order of use).
    int held(int index) const;
    // Positions i and j of the matrix exchange places.
    void swap_index(int i, int j);

    // Float elements that may still be allocated without evicting.
    long available_elements() const { return available; }
    // Float elements the columns may take in all.
    long capacity_elements() const { return capacity; }

    struct head_t {
        head_t *prev, *next;
        float *data;
        int len;
        int capacity;  // floats allocated at data, charged to the budget
        int replayed;  // swaps of the log applied to the column
    };

private:
    int l;
    long available;
    long capacity;
    bool standard_blocks;  // made under a CacheMemoryReuse
    head_t *heads;
    head_t lru_sentinel;
    // The block of l slots, or null when columns are allocated one by one;
    // the next slot never handed out, and the slots of evicted columns.
    float *slots = nullptr;
    long next_slot = 0;
    float **free_slots = nullptr;
    long nr_free_slots = 0;
    // In a block of new memory, the end of the pages made resident so far;
    // null when the pages come in as they are touched.
    char *resident_end = nullptr;
    // Swaps of positions (the lower first) not yet applied to every column;
    // at most l of them before they are applied to all.
    std::vector<std::pair<int, int>> swaps;

    void lru_delete(head_t *h);
    void lru_insert(head_t *h);
    void evict(head_t *h);
    int capacity_for(int len) const;
    float *new_slot();
    // Applies the swaps h has not seen; false when h must go instead.
    bool replay(head_t *h);
    void replay_all();
};

}  // namespace svmkit

#endif
