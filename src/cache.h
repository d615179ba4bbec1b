// Least-recently-used cache of kernel matrix columns.
//
// Holds, for each of l columns, a prefix of the column as floats, under a
// budget fixed at construction (never less than two full columns). A longer
// request keeps the cached prefix and grows it in place; the caller fills
// the new entries. Eviction takes whole columns from the least recently used
// end. The cache knows nothing of kernels and is used by one thread.
//
// When the budget holds all l full columns nothing is ever evicted for
// room, so the columns are slots of l floats in one block, handed out in
// the order columns are first requested: a small problem then touches
// only the pages its columns fill, makes one allocation instead of one
// per column, and gives its memory back in one piece (which malloc keeps
// for the next problem of that size instead of returning it to the
// system and taking page faults again).
#ifndef SVMKIT_CACHE_H
#define SVMKIT_CACHE_H

namespace svmkit {

class Cache {
public:
    // l columns; budget in bytes.
    Cache(int l, long budget);
    ~Cache();
    Cache(const Cache &) = delete;
    Cache &operator=(const Cache &) = delete;

    // Points *data at column `index` with room for len entries and returns
    // how many leading entries already hold values (len when all do).
    int get_data(int index, float **data, int len);
    // Positions i and j of the matrix exchange places.
    void swap_index(int i, int j);

    // Float elements that may still be allocated without evicting.
    long available_elements() const { return available; }

    struct head_t {
        head_t *prev, *next;
        float *data;
        int len;
    };

private:
    int l;
    long available;
    head_t *heads;
    head_t lru_sentinel;
    // The block of l slots, or null when columns are allocated one by one;
    // the next slot never handed out, and the slots of evicted columns.
    float *slots = nullptr;
    long next_slot = 0;
    float **free_slots = nullptr;
    long nr_free_slots = 0;

    void lru_delete(head_t *h);
    void lru_insert(head_t *h);
    void evict(head_t *h);
};

}  // namespace svmkit

#endif
