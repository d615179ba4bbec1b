// Least-recently-used cache of kernel matrix columns.
//
// Holds, for each of l columns, a prefix of the column as floats, under a
// budget fixed at construction (never less than two full columns). A longer
// request keeps the cached prefix and grows it in place; the caller fills
// the new entries. Eviction takes whole columns from the least recently used
// end. The cache knows nothing of kernels and is used by one thread.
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

    void lru_delete(head_t *h);
    void lru_insert(head_t *h);
    void evict(head_t *h);
};

}  // namespace svmkit

#endif
